#include "session/open_error.h"

#include <string>

#include "pc/pc.h"
#include "session/record.h"
#include "term/output.h"

void start_failure(const char* why, const char* after) {
    local_puts(why);
    local_puts(after);
    std::string reason = why;
    reason.erase(reason.find_last_not_of(' ') + 1);
    set_exit_reason(reason.c_str());
}

void open_error(OpenError kind, const char* name, const char* detail) {
    local_puts("\a\r\n");
    if (kind == OpenError::memory) {
        start_failure(kNoMemory);
        return;
    }
    heap_free(session.dropfile_image);
    session.dropfile_image = nullptr;
    std::string why = kind == OpenError::open ? "ERROR: Unable to open: " : "Error reading: ";
    why += name;
    if (detail) why += detail;
    start_failure(why.c_str(), "");
}
