// The machine's processes as top lists them, each row offering to end its
// process where this client may signal it; and the machine's summary facts.
#pragma once

#include <sys/types.h>

#include <string>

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

// Whether the end-process action may be offered for this id (positive,
// not 1, not this process nor another running this program, and
// signalable).
bool mayOfferEndProcess(pid_t pid);

class CSISystemSummarySubcategory : public ASISubcategory {
public:
    explicit CSISystemSummarySubcategory(ASICategory* category);
    ~CSISystemSummarySubcategory() override;
    void gatherData(SIGrid& grid, std::vector<std::string>& popup) override;
};

}  // namespace sysinfo
