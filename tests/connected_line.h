// A far end for chip tests that is always there: carrier, CTS and DSR up,
// the modem outputs going nowhere. A test's line says only what it does
// with bytes.
#pragma once

#include "pc/link.h"

namespace testing_pc {

class ConnectedLine : public pc::Link {
   public:
    bool carrier() override { return true; }
    bool cts() override { return true; }
    bool dsr() override { return true; }
    void set_dtr(bool) override {}
    void set_rts(bool) override {}
};

}  // namespace testing_pc
