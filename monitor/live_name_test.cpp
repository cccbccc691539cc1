#include "monitor/live_name.hpp"

#include <gtest/gtest.h>
#include <pcap/pcap.h>

#include <string>

namespace {

TEST(IsPlainInterfaceNameTest, TakesInterfaceSpellingsAndNoCaptureSourceOfTheLibrary) {
  struct Case {
    const char *name;
    bool plain;
  };
  const Case cases[] = {
      // Names the kernel and the usual tools give interfaces.
      {"lo", true},
      {"zo2v0", true},
      {"eth0", true},
      {"enp0s31f6", true},
      {"eth0.100", true},
      {"veth-a_b", true},
      {"_x", true},
      {"a", true},
      {"abcdefghijklmno", true},  // 15 bytes, the longest the kernel allows
      // Too short, too long.
      {"", false},
      {"abcdefghijklmnop", false},
      // What the capture library reads as another source.
      {"any", false},
      {"nflog", false},
      {"nflog:5", false},
      {"nflog5", false},
      {"nfqueue", false},
      {"nfqueue:7", false},
      {"usbmon0", false},
      {"usbmon", false},
      {"bluetooth0", false},
      {"bluetooth-monitor", false},
      {"dbus-system", false},
      {"dbus-session", false},
      {"dbus://unix", false},
      // Separators the library or a path would read: module prefixes, a
      // directory, an alias, and the directory names.
      {"x/usbmon0", false},
      {"lo/", false},
      {"/lo", false},
      {"eth0:1", false},
      {".", false},
      {"..", false},
      {".lo", false},
      {"-lo", false},
      // Bytes outside the spelling: blanks, controls, other characters.
      {"lo ", false},
      {" lo", false},
      {"l o", false},
      {"lo\n", false},
      {"lo\t", false},
      {"lo%3e", false},
      {"lo,x", false},
      {"lo=x", false},
      {"l\xc3\xb6", false},
  };
  for (const Case &c : cases) {
    EXPECT_EQ(is_plain_interface_name(c.name), c.plain) << '"' << c.name << '"';
  }
}

TEST(CheckLiveInterfaceNameTest, OpensOnlyAnInterfaceOfTheRunningKernel) {
  char errbuf[PCAP_ERRBUF_SIZE] = "untouched";
  // Every network namespace has its loopback interface.
  EXPECT_TRUE(check_live_interface_name("lo", errbuf, sizeof errbuf));
  EXPECT_STREQ(errbuf, "untouched");

  struct Case {
    const char *name;
    const char *message;
  };
  const Case cases[] = {
      {"nosuch0", "nosuch0: not a network interface"},
      {"any", "any: not a network interface"},
      {"nflog:5", "nflog:5: not a network interface"},
      {"lo\x1b[2J", "lo\\x1b[2J: not a network interface"},
      {"a\\x41", "a\\x5cx41: not a network interface"},
      {"dbus://unixexec:path=/bin/sh,argv1=-p,argv2=-c,argv3=id%3e/root/d/f",
       "dbus://unixexec:path=/bin/sh,argv1=-p,argv2=-c,argv3=id%3e/root/d/f: not a network "
       "interface"},
  };
  for (const Case &c : cases) {
    EXPECT_FALSE(check_live_interface_name(c.name, errbuf, sizeof errbuf)) << c.name;
    EXPECT_STREQ(errbuf, c.message);
  }
}

TEST(CheckLiveInterfaceNameTest, CutsALongNameShortAndKeepsTheEndOfTheMessage) {
  const std::string refusal = ": not a network interface";
  struct Case {
    const char *what;
    std::string name;
    std::string shown;  ///< what the message shows of the name
  };
  const std::string longest(PCAP_ERRBUF_SIZE - 1 - refusal.size(), 'x');
  const Case cases[] = {
      {"the longest name that fits whole", longest, longest},
      {"one byte more", longest + "y", longest.substr(3) + "..."},
      {"a long name", std::string(1000, 'z'), std::string(longest.size() - 3, 'z') + "..."},
      // Unprintable bytes take four each, and none is cut in the middle.
      {"unprintable bytes", std::string(200, '\x01'),
       [&] {
         std::string shown;
         while (shown.size() + 4 <= longest.size() - 3) {
           shown += "\\x01";
         }
         return shown + "...";
       }()},
  };
  for (const Case &c : cases) {
    char errbuf[PCAP_ERRBUF_SIZE];
    EXPECT_FALSE(check_live_interface_name(c.name.c_str(), errbuf, sizeof errbuf)) << c.what;
    EXPECT_EQ(std::string(errbuf), c.shown + refusal) << c.what;
  }
  // A buffer too small for the message: cut, and terminated.
  char small[12];
  EXPECT_FALSE(check_live_interface_name("nosuch0", small, sizeof small));
  EXPECT_STREQ(small, "...: not a ");
}

TEST(LiveNameAllowedTest, WithoutRaisedRightsEveryNameGoesToTheLibrary) {
  // The test runs as whoever started it, never set-user-ID: the guard lets
  // the library decide, as it does for root running quemon itself.
  ASSERT_FALSE(runs_with_raised_rights());
  char errbuf[PCAP_ERRBUF_SIZE] = "untouched";
  for (const char *name : {"any", "nflog:5", "dbus://unix:path=/x", "nosuch0"}) {
    EXPECT_TRUE(live_name_allowed(name, errbuf, sizeof errbuf)) << name;
  }
  EXPECT_STREQ(errbuf, "untouched");
}

}  // namespace
