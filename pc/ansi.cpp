// Scaffolding until the ANSI driver lands.
#include "pc/ansi.h"
#include "pc/machine.h"
namespace pc {
Ansi::Ansi(Machine& m) : m_(m) {}
}  // namespace pc
