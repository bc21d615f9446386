// The one rule for an address handed to the desktop's default handler: rows chosen to break a
// parser that looks only at the scheme.
#include "core/address.hpp"

#include <gtest/gtest.h>

#include <string>

namespace mk::address {
namespace {

TEST(Openable, AddressesThePagesOpen) {
  struct Row {
    std::string url;
    bool openable;
  };
  const Row rows[] = {
      // the service's own pages, mail and telephone
      {"https://mirekoda.ru/pricing?plan=pro#top", true},
      {"http://example.org", true},
      {"https://files.mirekoda.ru/frontend/agreement.pdf", true},
      {"http://127.0.0.1:8080/pay/1", true},
      {"https://[::1]:443/x", true},
      {"https://example.org./", true},
      {"HTTPS://EXAMPLE.ORG/A", true},
      {"https://ru.wikipedia.org/wiki/%D0%9A", true},
      {"mailto:support@mirekoda.ru", true},
      {"mailto:support@mirekoda.ru?subject=Hi%20there&body=x&cc=a@b.ru", true},
      {"MAILTO:a@b.ru?Subject=x", true},
      {"mailto:?to=a@b.ru", true},
      {"tel:+74950000000", true},
      {"tel:1", true},

      // control characters, spaces and bytes a page never serializes
      {"https://example.com/\nfile:///etc/passwd", false},
      {"https://example.com/\r\nx", false},
      {"https://example.com/\tx", false},
      {std::string("https://example.com/\0x", 21), false},
      {"https://example.com/a b", false},
      {" https://example.com", false},
      {"https://example.com/\x7f", false},
      {"https://example.com/\xe2\x80\xa8", false},  // U+2028
      {"https://\xd0\xbf\xd1\x80.ru/", false},      // a host not in its ASCII form

      // web addresses without a host that parses
      {"http:///etc/passwd", false},
      {"https://", false},
      {"https:", false},
      {"https:/example.org", false},
      {"https://-x", false},
      {"https://x-", false},
      {"https://a..b", false},
      {"https://.", false},
      {"https://exa%6dple.org", false},
      {"https://example.org\\@evil.example", false},
      {"https://bank.example@evil.example/", false},
      {"https://:pw@evil.example/", false},
      {"https://example.org:", false},
      {"https://example.org:0/", false},
      {"https://example.org:65536/", false},
      {"https://example.org:80x/", false},
      {"https://[::1/", false},
      {"https://[evil.example]/", false},
      {"https://[::1]x/", false},
      {"https://" + std::string(64, 'a') + ".org", false},

      // mail that would carry a file, or fields a mail program may read as one
      {"mailto:a@b.ru?attach=/etc/passwd", false},
      {"mailto:a@b.ru?subject=x&attachment=file:///etc/passwd", false},
      {"mailto:a@b.ru?ATTACH=x", false},
      {"mailto:a@b.ru?%61ttach=/etc/passwd", false},
      {"mailto:a@b.ru?%6", false},
      {"mailto:a@b.ru?x-attach=1", false},
      {"mailto:a@b.ru#?attach=/etc/passwd", false},

      // schemes the desktop is never handed
      {"tel:", false},
      {"file:///etc/passwd", false},
      {"javascript:alert(1)", false},
      {"data:text/html,<b>x</b>", false},
      {"x-apple.systempreferences:com.apple.preference.security", false},
      {"smb://host/share", false},
      {"/home/user/recording.mp3", false},
      {"1https://example.org", false},
      {"", false},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.url);
    EXPECT_EQ(openable(r.url), r.openable);
  }
}

TEST(LowerScheme, OnlyTheSchemeChanges) {
  EXPECT_EQ(lower_scheme("HTTPS://Example.ORG/A"), "https://Example.ORG/A");
  EXPECT_EQ(lower_scheme("MailTo:A@B"), "mailto:A@B");
  EXPECT_EQ(lower_scheme("/Path:With/Colon"), "/Path:With/Colon");
  EXPECT_EQ(lower_scheme("No Scheme"), "No Scheme");
  EXPECT_EQ(lower_scheme(""), "");
}

}  // namespace
}  // namespace mk::address
