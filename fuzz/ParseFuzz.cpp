// Fuzz entry for the message decoder: any input either fills the record or raises one of
// the engine's exceptions. Anything else (a crash, another exception, a record that breaks
// its invariants) is a finding.
#include "Exceptions.h"
#include "TesselParser.h"

#include <cstdint>
#include <cstdlib>
#include <string_view>

namespace {

void Check(bool Condition) {
    if (!Condition) std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* Data, std::size_t Size) {
    static const tessel::TFixedClock clock({2026, 2, 3, 4, 5, 6, 7});
    // Built once and never destroyed: fuzz entries run until the process ends.
    static tessel::TTesselParser* const relaxed = new tessel::TTesselParser(clock);
    static tessel::TTesselParser* const strict = [] {
        auto* p = new tessel::TTesselParser(clock);
        p->SetRelaxedSyntax(false);
        return p;
    }();
    static tessel::TTesselData record; // reused, as the viewer does
    const std::string_view raw(reinterpret_cast<const char*>(Data), Size);
    for (const tessel::TTesselParser* parser : {relaxed, strict}) {
        try {
            parser->ParseRawMessage(raw, record);
        } catch (const tessel::Exception&) {
            continue;
        }
        Check(record.PRI >= 0 && record.PRI <= 191);
        Check(record.Facility == record.PRI / 8 && record.Severity == record.PRI % 8);
        Check(record.Text.size() <= raw.size());
        Check(raw.substr(raw.size() - record.Text.size()) == record.Text);
        Check(record.MilliSec <= 999);
    }
    return 0;
}
