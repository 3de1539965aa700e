// The product flavour named by the site value "PRODUCT".
#pragma once

#include <string>

// True for "tesk" (privileged access), false for "palvero" (support) and for
// anything else; the start-up refuses a site file whose product is neither.
bool isTeskProduct();

// Whether the text names one of the two products.
bool isKnownProduct(const std::string& product);
