// quvik: one HTTPS request, optionally authenticated with a client key and
// certificate on a PKCS#11 token, printed as one JSON line.

#include <openssl/crypto.h>

#include <cstdio>
#include <cstdlib>
#include <exception>

#include "quvik/arguments.h"
#include "quvik/quvik.h"

int main(int argc, char** argv) {
    // OpenSSL must register no exit handler: the process ends with _Exit,
    // and a provider's module may not survive a late cleanup.
    OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr);
    if (argc < 2) {
        std::fputs("The arguments is too few\n", stderr);
        return 1;
    }
    QV::Arguments arguments = QV::Arguments::create(argc, argv);

    // Lives until the process ends; never destroyed.
    QV::quvik* client = nullptr;
    int status = 0;
    try {
        client = new QV::quvik();
        client->setup(arguments);
        client->execute();
    } catch (const std::exception& e) {
        QV::printError(e.what());
        status = 1;
    } catch (...) {
        QV::printError("Caught unknown exception");
        status = 1;
    }
    if (client != nullptr) client->clean();
    std::fflush(nullptr);
    std::_Exit(status);
}
