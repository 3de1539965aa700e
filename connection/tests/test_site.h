#pragma once
// The site the connection factory and detection tests run against: the
// master key in the test's directory, the secure-value codec, the test CA
// as "CACERT" and the company "acme"; and taking all of it back.
#include "config/SecureValueCodec.h"
#include "misc/util/CEnvironment.h"
#include "misc/util/escaped_map.h"
#include "misc/util/tests/temp_dir.h"
#include "security/SecureBuffer.h"
#include "security/SecureValueCodec.h"

#include <string>

namespace peers {

// Returns the "CACERT" value it set.
inline std::string installTestSite(const zvtest::TempDir& dir, const std::string& caDer)
{
    security::registerLevelText('u', dir.file("master.key"));
    security::installSecureValueCodec();
    const std::string cacert = joinEscapedList({caDer}, ';');
    CEnvironment::SetSiteValue("CACERT", cacert);
    CEnvironment::SetSiteValue("COMPANY", "acme");
    return cacert;
}

inline void clearTestSite()
{
    config::setSecureValueCodec(nullptr);
    CEnvironment::SetSiteValue("CACERT", "");
    CEnvironment::SetSiteValue("COMPANY", "");
}

}  // namespace peers
