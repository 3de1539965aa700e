// A method-trace scope under a name of the caller's choosing.
#pragma once

#include "logging/blog.h"

#define RS_TRACE_SCOPE(name, category, level)                                              \
    static int BLOG_CONCAT(rsTraceCounter_, __LINE__) = 0;                                 \
    BlogTrace BLOG_CONCAT(rsTrace_, __LINE__)(&BLOG_CONCAT(rsTraceCounter_, __LINE__), (name), \
                                              (category), (level))
