// The program's argument list.
#pragma once

#include <string>
#include <vector>

class CCmdLineArgs {
public:
    // The process-wide list when one has been set, else the arguments
    // recorded by CEnvironment::setArgs, else empty.
    CCmdLineArgs();
    explicit CCmdLineArgs(const std::vector<std::string>& args);
    CCmdLineArgs(int argc, const char* const* argv);
    virtual ~CCmdLineArgs() = default;

    // The first position at or after from holding exactly text; -1 when none
    // or when from is not below the count.
    int indexOf(const std::string& text, int from = 0) const;
    bool contains(const std::string& text) const { return indexOf(text) >= 0; }
    // The argument after the first text; the fallback when absent.
    std::string valueAfter(const std::string& text, const std::string& fallback = "") const;
    int count() const { return static_cast<int>(args_.size()); }
    int size() const { return count(); }
    // The argument at a position; empty when out of range.
    std::string get(int index) const;
    std::string operator[](int index) const { return get(index); }
    const std::vector<std::string>& getArgs() const { return args_; }
    void append(const std::string& arg) { args_.push_back(arg); }
    void removeAt(int index);

    // The process-wide list that default construction copies.
    static void setProcessArgs(const CCmdLineArgs& args);
    static void clearProcessArgs();

private:
    std::vector<std::string> args_;
};
