// Uses the installed stack: exits 0 when a known HMAC comes out right.
#include <foundation/vynBase_Helpers.h>

#include <cstdio>

int main() {
    const vyn::TBytes key(20, 0x0b);
    const std::string mac = vyn::HmacSha256Text("Hi There", key, false);
    std::puts(mac.c_str());
    return mac == "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7" ? 0 : 1;
}
