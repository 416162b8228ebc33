#pragma once
// Sets an environment variable for the lifetime of the object. Set it before
// starting threads that read the environment.
#include <cstdlib>
#include <string>

namespace velmora::testing {

class envVar {
public:
    envVar(const char* name, const std::string& value) : name_(name) {
        if (const char* old = std::getenv(name)) {
            had_ = true;
            old_ = old;
        }
        ::setenv(name, value.c_str(), 1);
    }
    ~envVar() {
        if (had_)
            ::setenv(name_.c_str(), old_.c_str(), 1);
        else
            ::unsetenv(name_.c_str());
    }
    envVar(const envVar&) = delete;
    envVar& operator=(const envVar&) = delete;

private:
    std::string name_;
    bool had_ = false;
    std::string old_;
};

}  // namespace velmora::testing
