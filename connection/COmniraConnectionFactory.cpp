#include "connection/COmniraConnectionFactory.h"

CConnectionFactory::CConnectionFactory(AConfigDB* proxySettings, void*, int logCategory)
    : proxySettings_(proxySettings), logCategory_(logCategory)
{
}

CConnectionFactory::~CConnectionFactory() = default;

void CConnectionFactory::handleCmdLineArgs(const CCmdLineArgs&) {}

COmniraConnectionFactory::~COmniraConnectionFactory() = default;
