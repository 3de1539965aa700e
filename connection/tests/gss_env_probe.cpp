// Prints which GSS-API library the process-wide table loaded and what a name
// import answers; run by the loader tests under different users.
#include "connection/GSSObjects.h"

#include <cstdio>

int main()
{
    GSSLibrary& lib = GSSLibrary::instance();
    std::printf("loaded=%s\n", lib.loadedName().c_str());
    GSS::NativeGSSManager gss;
    std::printf("available=%d\n", gss.isAvailable() ? 1 : 0);
    try {
        std::printf("name=%s\n", gss.createName("HTTP@localhost", GSS::hostBasedServiceOID())->toString().c_str());
    } catch (const GSS::GSSException& e) {
        std::printf("error=%s major=%u\n", e.message().c_str(), e.major());
    }
    return 0;
}
