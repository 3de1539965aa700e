// The product flavour named by the site value "PRODUCT".
#pragma once

// True for "tesk" (privileged access), false for "palvero" (support). Any
// other value, an absent one included, is logged and ends the process with
// status 0.
bool isTeskProduct();
