#include "host/stdio_link.h"

#include <unistd.h>

namespace host {

bool StdioLink::open(std::string& error) {
    if (!adopt(STDIN_FILENO, STDOUT_FILENO, false, error)) {
        error = "standard input and output: " + error;
        return false;
    }
    return true;
}

}  // namespace host
