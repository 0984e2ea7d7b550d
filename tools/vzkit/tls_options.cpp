// `vzkit get/put` TLS options.
#include "tools/vzkit/tls_options.h"

#include <sys/stat.h>

#include <cstdio>

#include "tools/vzkit/cli.h"

namespace vztls {

// Each option is checked and stored in turn, and fields of absent options keep the caller's
// values. On failure, options handled earlier are already out of args and set in options.
bool TakeClientOptions(std::vector<std::string>& args, const char* cmd,
                       vz::tagHttpTlsOptions& options, std::string& error) {
    std::string caFile, caPath;
    struct stat st;
    if (vzcli::take_value(args, "--cacert", caFile)) {
        // stat follows symbolic links, so a link to a regular file is accepted.
        if (stat(caFile.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
            error = "--cacert needs a readable PEM file: " + caFile;
            return false;
        }
        options.strCAFile = vz::strutf8(caFile.c_str());
    }
    if (vzcli::take_value(args, "--capath", caPath)) {
        if (stat(caPath.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
            error = "--capath needs a folder: " + caPath;
            return false;
        }
        options.strCAPath = vz::strutf8(caPath.c_str());
    }
    bool insecure = vzcli::take_flag(args, "--insecure");
    // take_flag stands left of || so that it runs even when --insecure was found. The other way
    // round, "--insecure -k" would leave -k behind in args.
    insecure = vzcli::take_flag(args, "-k") || insecure;
    if (insecure) {
        options.bInsecure = 1;
        std::fprintf(stderr,
                     "vzkit %s: warning: --insecure: the server's certificate and name are not "
                     "checked; anyone on the path can read and change this transfer\n",
                     cmd);
    }
    if (vzcli::take_flag(args, "--allow-insecure-redirect")) options.bAllowInsecureRedirect = 1;
    return true;
}

}  // namespace vztls
