// Escaping texts for URLs and HTML, shared by the HTTP front, the template functions and the
// senders so that each form is written one way.
#pragma once

#include <string>
#include <string_view>

namespace base {

// Appends s with every byte but the unreserved characters (A-Z a-z 0-9 - _ . ~) and the ASCII
// characters in also_keep as %XX with upper-case hex; with blank_as_plus a blank is "+" (the
// form of query values). "a b/=" gives "a%20b%2F%3D", with also_keep "/" "a%20b/%3D", with
// blank_as_plus "a+b%2F%3D".
void AppendPercentEncoded(std::string& out, std::string_view s, std::string_view also_keep = {},
                          bool blank_as_plus = false);
std::string PercentEncode(std::string_view s, std::string_view also_keep = {});

// Appends s with & ' < > " as &amp; &#39; &lt; &gt; &#34;, every other byte as it is.
void AppendHtmlEscaped(std::string& out, std::string_view s);

}  // namespace base
