// Writes the operating system's description, as the program computes it
// once per process, to standard output.
#include "misc/util/CEnvironment.h"

#include <cstdio>

int main()
{
    std::printf("%s\n", CEnvironment::GetOSDescription().c_str());
    return 0;
}
