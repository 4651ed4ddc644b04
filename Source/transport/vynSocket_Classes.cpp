#include "transport/vynSocket_Classes.h"

#include "foundation/vynBase_Helpers.h"

namespace vyn {

TvynTLSParams TvynSocketTLS_Options::ToParams() const {
    switch (FOpenSSL.LibPath) {
    case oslpDefaultFolder: SetTlsLibraryPath(ProgramDirectory()); break;
    case oslpCustomPath: SetTlsLibraryPath(FOpenSSL.LibPathCustom); break;
    case oslpNone: break;
    }
    TvynTLSParams p;
    p.Enabled = true;
    p.CertFile = CertFile;
    p.KeyFile = KeyFile;
    p.Password = Password;
    p.RootCertFile = RootCertFile;
    p.VerifyCertificate = VerifyCertificate;
    p.VerifyDepth = VerifyDepth;
    static constexpr TvynTLSVersion kVersions[] = {tlsvAny, tlsv1_0, tlsv1_1, tlsv1_2, tlsv1_3};
    p.Version = kVersions[Version];
    for (int i = 0; i < FALPNProtocols.Count(); ++i) p.ALPNProtocols.push_back(FALPNProtocols[i]);
    p.CurveList = FOpenSSL.CurveList;
    return p;
}

TvynProxyParams TvynSocketProxy_Options::ToParams() const {
    static constexpr TvynProxyKind kKinds[] = {pxkHTTP, pxkSocks4, pxkSocks4A, pxkSocks5};
    return {Enabled, kKinds[ProxyType], Host, Port, Username, Password};
}

}  // namespace vyn
