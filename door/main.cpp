#include "door/door.h"
#include "host/boot.h"

int main(int argc, char** argv) {
    host::boot(argc > 1 ? argv[1] : nullptr);
    return door_main(argc, argv);
}
