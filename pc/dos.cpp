// Scaffolding until DOS lands.
#include "pc/dos.h"
#include "pc/machine.h"
namespace pc {
Dos::Dos(Machine& m) : m_(m) {}
Dos::~Dos() {}
void Dos::install() {}
}  // namespace pc
