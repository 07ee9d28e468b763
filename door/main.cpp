#include "door/door.h"
#include "host/boot.h"

int main(int argc, char** argv) {
    host::boot();
    return door_main(argc, argv);
}
