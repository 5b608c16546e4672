// SPDX-License-Identifier: Apache-2.0
// The settings findings of keys the plug-in does not read: what a typo in
// the settings file is called, and that every key the plug-in reads, in
// any case, passes.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "events/settings_findings.h"
#include "frame/settings.h"

namespace {

struct CKeyCase {
  const char* legend;
  const char* text;
  std::vector<std::string> findings;  // whole texts, in the file's order
};

const CKeyCase kKeyCases[] = {
    {"a misspelt switch: the nearest key is named",
     "[Config]\nPort=COM2\nIgnoreStorung=0\n",
     {"IgnoreStorung: unknown; did you mean IgnoreStoerung? (X.INI line 3 in [Config]: the "
      "plug-in does not read it)"}},
    {"keys and sections in another case are the same keys",
     "[config]\nignorestoerung=0\nPORT=COM3\n[WATCHDOG]\ntimeout=2\n[melderfilter]\n"
     "maxmelderfilter=4\nfilter3_offset=9\n",
     {}},
    {"a far-off key: no guess",
     "[Config]\nFarbe=rot\n",
     {"Farbe: unknown key (X.INI line 2 in [Config]: the plug-in does not read it)"}},
    {"two letters swapped count as one slip",
     "[WatchDog]\nTiemout=3\n",
     {"Tiemout: unknown; did you mean Timeout? (X.INI line 2 in [WatchDog]: the plug-in does not "
      "read it)"}},
    {"a known key in the wrong section says where it belongs",
     "[Config]\nSleepAfterAlarm=5\n",
     {"SleepAfterAlarm: unknown in [Config]; it belongs in [WatchDog] (X.INI line 2: the plug-in "
      "does not read it there)"}},
    {"a known key before any section",
     "IgnoreStoerung=0\n[Config]\n",
     {"IgnoreStoerung: stands before any section; it belongs in [Config] (X.INI line 1: the "
      "plug-in does not read it there)"}},
    {"a range of MelderFilter is held against its own number",
     "[MelderFilter]\nFilter12_Form=3\nFilter12_To=4\nFilter012_To=4\n",
     {"Filter12_Form: unknown; did you mean Filter12_From? (X.INI line 2 in [MelderFilter]: the "
      "plug-in does not read it)",
      "Filter012_To: unknown; did you mean Filter12_To? (X.INI line 4 in [MelderFilter]: the "
      "plug-in does not read it)"}},
    {"the site's own sections, comments and lines of no key are left alone",
     "; Farbe=rot\nnot a key\n[Site]\nFarbe=rot\nIgnoreStorung=0\n[Config]\n# Farbe=rot\n",
     {}},
    {"CRLF line ends and a byte-order mark change nothing",
     "\xEF\xBB\xBF[Config]\r\nMode=96,N,8,1\r\nMdoe=96,N,8,1\r\n",
     {"Mdoe: unknown; did you mean Mode? (X.INI line 3 in [Config]: the plug-in does not read "
      "it)"}},
};

TEST(UnknownKeys, EachKeyThePlugInDoesNotReadIsNamed) {
  for (const CKeyCase& c : kKeyCases) {
    SCOPED_TRACE(c.legend);
    EXPECT_EQ(events::UnknownKeysIn(c.text, "X.INI"), c.findings);
  }
}

// Every key that a start reads and writes back is known: a file such as the
// first start leaves has no finding.
TEST(UnknownKeys, EveryKeyAStartWritesIsKnown) {
  std::string text = "[Config]\nPort=COM2\nMode=96,N,8,1\n";
  std::string section = "Config";
  for (unsigned i = 0; i < frame::kIntKeyCount; ++i) {
    if (section != frame::kIntKeys[i].section) {
      section = frame::kIntKeys[i].section;
      text += "[" + section + "]\n";
    }
    text += std::string(frame::kIntKeys[i].key) + "=0\n";
  }
  text += "[MelderFilter]\nMaxMelderFilter=10\nFilter1_From=1\nFilter1_To=9\nFilter1_Offset=5\n";
  EXPECT_EQ(events::UnknownKeysIn(text, "X.INI"), std::vector<std::string>{});
}

}  // namespace
