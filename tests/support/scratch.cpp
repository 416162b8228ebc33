/*
 * Creates a uniquely named folder for its owner and deletes the whole tree on destruction.
 */
#include "support/scratch.h"

#include <cstdlib>
#include <stdexcept>

namespace velmora::testing {

scratchDir::scratchDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "velmora-test-XXXXXX").string();
    if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
}

scratchDir::~scratchDir() {
    // The error code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
}

}  // namespace velmora::testing
