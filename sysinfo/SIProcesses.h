// The machine's processes as top lists them, each row offering to end its
// process where this client may signal it; and the machine's summary facts.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "sysinfo/SICmdOutput.h"

namespace sysinfo {

class CSITopProcessesSubcategory : public CSICmdOutputTableSubcategory {
public:
    CSITopProcessesSubcategory(ASICategory* category, const std::string& topPath, int count, const std::string& title);
    ~CSITopProcessesSubcategory() override;
    void gatherData(SIGrid& grid, std::vector<std::string>& popup) override;

    // Adds the item-id and action cells to a gathered table.
    static void addItemCells(SIGrid& grid);
};

// Ends the process named by the item id: SIGTERM, a wait of up to 5 s, then
// SIGKILL and another wait. True when it is gone.
bool endProcessHandler(const std::string& actionID, const std::string& itemID, SIActionResult& result);

// Polls until the process is gone (kill/pidfd says so, or its start time
// changed) or about 5 s went by. False when probing failed; `ended` says
// whether it went. pidfd: the process's descriptor, or -1 to probe by id.
bool waitForProcessEnd(pid_t pid, const std::string& startTime, bool& ended, int pidfd = -1);

// What else counts as this program's own, set by the client: a process
// started from the installation's program path (as from this program's
// own) runs this program, and the processes this one depends on (the
// pinned client that started it) are never ended, whatever they run.
struct OwnProgram {
    std::string installedPath;
    std::vector<pid_t> dependencies;
};
void setOwnProgram(OwnProgram own);
// The path this program was started from, even when the file there has
// been replaced or removed since; empty when unknown.
std::string ownProgramPath();

// Whether the end-process action may be offered for this id (positive,
// not 1, not this process nor another running this program nor one this
// process depends on, and signalable).
bool mayOfferEndProcess(pid_t pid);

class CSISystemSummarySubcategory : public ASISubcategory {
public:
    explicit CSISystemSummarySubcategory(ASICategory* category);
    ~CSISystemSummarySubcategory() override;
    void gatherData(SIGrid& grid, std::vector<std::string>& popup) override;
};

}  // namespace sysinfo
