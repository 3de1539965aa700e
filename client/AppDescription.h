// What the process set-up is asked to do for this program.
#pragma once

#include <string>

class AppDescription {
public:
    AppDescription() = default;
    ~AppDescription() = default;

    // Non-empty: the set-up reads this site file from the program's directory.
    void setSiteFileName(const std::string& name) { siteFileName_ = name; }
    void setReadLoggingConfiguration() { readLoggingConfiguration_ = true; }
    void setWriteStartBanner() { writeStartBanner_ = true; }
    void setEnableTranslatedTexts() { enableTranslatedTexts_ = true; }
    // With a non-empty variable name the code is set only when that
    // variable's value is exactly "1".
    void setProductCode(const std::string& code, int value, const std::string& environmentVariable);
    void setShortName(const std::string& name)
    {
        shortName_ = name;
        hasShortName_ = true;
    }
    void setInstallTerminateHandler(bool on) { installTerminateHandler_ = on; }

    const std::string& siteFileName() const { return siteFileName_; }
    bool readLoggingConfiguration() const { return readLoggingConfiguration_; }
    bool writeStartBanner() const { return writeStartBanner_; }
    bool enableTranslatedTexts() const { return enableTranslatedTexts_; }
    bool hasProductCode() const { return hasProductCode_; }
    const std::string& productCode() const { return productCode_; }
    int productValue() const { return productValue_; }
    bool hasShortName() const { return hasShortName_; }
    const std::string& shortName() const { return shortName_; }
    bool installTerminateHandler() const { return installTerminateHandler_; }

private:
    std::string siteFileName_;
    bool readLoggingConfiguration_ = false;
    bool writeStartBanner_ = false;
    bool enableTranslatedTexts_ = false;
    std::string productCode_;
    bool hasProductCode_ = false;
    int productValue_ = 0;
    std::string shortName_;
    bool hasShortName_ = false;
    bool installTerminateHandler_ = true;
};
