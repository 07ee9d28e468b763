#include "term/term.h"

TermState term;
