#include "config/site/Product.h"

#include "misc/util/CEnvironment.h"

bool isKnownProduct(const std::string& product) { return product == "tesk" || product == "palvero"; }

bool isTeskProduct() { return CEnvironment::GetSiteValue("PRODUCT") == "tesk"; }
