#include "session/open_error.h"

#include "pc/pc.h"
#include "session/record.h"
#include "term/output.h"

void open_error(OpenError kind, const char* name, const char* detail) {
    local_puts("\a\r\n");
    if (kind == OpenError::memory) {
        local_puts("Unable to allocate memory\n");
        return;
    }
    heap_free(session.dropfile_image);
    session.dropfile_image = nullptr;
    local_puts(kind == OpenError::open ? "ERROR: Unable to open: " : "Error reading: ");
    local_puts(name);
    if (detail) local_puts(detail);
}
