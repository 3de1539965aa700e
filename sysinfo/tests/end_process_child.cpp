// Ends the process given by id as the tests' unprivileged stand-in for the
// service: prints whether the action would be offered, the handler's result
// and its message.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "localisation/CTranslator.h"
#include "sysinfo/SIProcesses.h"

int main(int argc, char** argv)
{
    if (argc != 2)
        return 2;
    sysinfo::SIActionResult result;
    const bool ended = sysinfo::endProcessHandler("endProcess", argv[1], result);
    std::printf("offer=%d\nresult=%d\nmessage=%s\n", sysinfo::mayOfferEndProcess(std::atoi(argv[1])) ? 1 : 0,
                ended ? 1 : 0, unpack_ex_tr(nullptr, result.message).c_str());
    return 0;
}
