/*
 * Macros giving the build's version string and product name.
 */
#pragma once
#define KESTROVA_VERSION "1.0.0"
#define KESTROVA_PRODUCT_NAME "Kestrova Receiver"
