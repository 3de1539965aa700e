#include "config/site/Product.h"

#include "logging/blog.h"
#include "misc/util/CEnvironment.h"

#include <cstdlib>

bool isTeskProduct()
{
    const std::string product = CEnvironment::GetSiteValue("PRODUCT");
    if (product == "tesk")
        return true;
    if (product == "palvero")
        return false;
    if (blogEnabled(BC_CORE, BL_ERROR))
        blogPrintf(BC_CORE, BL_ERROR, "PRODUCT type not found in license file -- [%s]\n", product.c_str());
    std::exit(0);
}
