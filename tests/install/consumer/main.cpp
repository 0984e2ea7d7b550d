// A program outside the tree that uses the installed library through the umbrella header.
#include <vzkit/vzkit.h>

#include <cstdio>
#include <cstring>

int main() {
    vz::strutf16 wide(u"\u4f60\u597d, vzkit");
    vz::strutf8 text;
    if (!vzutf162utf8(wide.c_str(), wide.size(), text)) return 1;
    std::printf("%s\n", text.c_str());
    return std::strcmp(text.c_str(), "\xe4\xbd\xa0\xe5\xa5\xbd, vzkit") == 0 ? 0 : 1;
}
