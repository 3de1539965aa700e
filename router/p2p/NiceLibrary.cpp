#include "router/p2p/NiceLibrary.h"

#include <dlfcn.h>

#include <cerrno>
#include <mutex>
#include <string>

#include "logging/blog.h"
#include "router/p2p/P2PErrors.h"

namespace mrs {

namespace {

// The name the development package's link name points to; its own
// dependencies (GLib and GObject among them) come with it.
constexpr char kLibraryName[] = "libnice.so.10";

struct Loaded {
    NiceLibrary functions;
    std::string error;  // empty once every function was found
};

Loaded load()
{
    Loaded loaded;
    void* handle = ::dlopen(kLibraryName, RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
        const char* text = ::dlerror();
        loaded.error = std::string("cannot open ") + kLibraryName + ": " + (text != nullptr ? text : "unknown error");
        return loaded;
    }
    // Never closed: GLib keeps threads and sources that outlive any one user.
#define ZV_NICE_RESOLVE(name)                                                                  \
    if (loaded.error.empty()) {                                                                \
        void* symbol = ::dlsym(handle, #name);                                                 \
        if (symbol == nullptr)                                                                 \
            loaded.error = std::string(kLibraryName) + " lacks " #name;                        \
        else                                                                                   \
            loaded.functions.name = reinterpret_cast<decltype(loaded.functions.name)>(symbol); \
    }
    ZV_NICE_FUNCTIONS(ZV_NICE_RESOLVE)
#undef ZV_NICE_RESOLVE
    BLOG_PRINTF(BC_MRS_P2P, loaded.error.empty() ? BL_DBG1 : BL_ERROR, "%s\n",
                loaded.error.empty() ? "opened the peer-to-peer library" : loaded.error.c_str());
    return loaded;
}

}  // namespace

const NiceLibrary& niceLibrary()
{
    static const Loaded loaded = load();
    if (!loaded.error.empty())
        throw p2p_pj_error(ENOENT, loaded.error);
    return loaded.functions;
}

}  // namespace mrs
