// A labelled badge a server context keeps by number; conference members look
// theirs up by number. Header only: the server context (a library below the
// conference model) stores badges by value.
#pragma once

#include <cstdint>
#include <string>
#include <utility>

class ClientBadge {
public:
    ClientBadge(int32_t number, std::string name, int32_t extra)
        : number(number)
        , name(std::move(name))
        , extra(extra)
    {
    }
    ClientBadge(const ClientBadge&) = default;
    ClientBadge& operator=(const ClientBadge&) = default;
    virtual ~ClientBadge() = default;

    int32_t number;
    std::string name;
    int32_t extra;  // 0 in every badge this program makes
};
