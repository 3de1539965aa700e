// Base64 in the standard (0) and URL-safe (1) alphabets, and a lenient
// decoder that reads both and skips every other character.
#pragma once

#include <cstddef>
#include <string>

std::string base64Encode(const unsigned char* p, size_t n, int alphabet, bool pad);
std::string base64Encode(const std::string& bytes, int alphabet, bool pad);
std::string base64Decode(const std::string& text);
