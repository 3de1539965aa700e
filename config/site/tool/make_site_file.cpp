// Writes a site file from a key=value text and the signer's private key.
//
//   zv-make-site-file --values site.txt --signing-key private.pem
//                     [--cipher-key cipher.key] [--cacert ca.pem ...]
//                     [--code-sign-ca ca.pem ...] --out server.lic
//
// site.txt: one KEY=value per line; blank lines and lines starting with "#"
// are skipped. Every --cacert file's PEM certificates are added to CACERT in
// DER form, joined by ";" in the escaped list form the reader splits. The
// --code-sign-ca files' PEM text (several lines, so it cannot be given in
// site.txt) becomes CODE_SIGN_CA_CERTS.
#include "config/site/SiteFile.h"
#include "config/site/site_keys.h"

#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <iostream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

std::string readAll(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        throw std::runtime_error("cannot read " + path);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

StringMap parseValues(const std::string& text)
{
    StringMap values;
    std::istringstream in(text);
    std::string line;
    int number = 0;
    while (std::getline(in, line)) {
        ++number;
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        if (line.empty() || line[0] == '#')
            continue;
        size_t eq = line.find('=');
        if (eq == 0 || eq == std::string::npos)
            throw std::runtime_error("line " + std::to_string(number) + ": expected KEY=value");
        values[line.substr(0, eq)] = line.substr(eq + 1);
    }
    return values;
}

void appendCertificates(const std::string& path, std::vector<std::string>& out)
{
    std::string pem = readAll(path);
    BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    size_t before = out.size();
    while (X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
        unsigned char* der = nullptr;
        int n = i2d_X509(cert, &der);
        if (n > 0)
            out.emplace_back(reinterpret_cast<char*>(der), static_cast<size_t>(n));
        OPENSSL_free(der);
        X509_free(cert);
    }
    BIO_free(bio);
    if (out.size() == before)
        throw std::runtime_error("no PEM certificate in " + path);
}

int usage()
{
    std::cerr << "usage: zv-make-site-file --values FILE --signing-key PEM [--cipher-key FILE] [--cacert PEM]... "
                 "[--code-sign-ca PEM]... --out FILE\n";
    return 2;
}

} // namespace

int main(int argc, char** argv)
{
    std::string valuesPath, keyPath, cipherPath, outPath;
    std::vector<std::string> caFiles, codeSignCaFiles;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (i + 1 >= argc)
            return usage();
        std::string v = argv[++i];
        if (a == "--values")
            valuesPath = v;
        else if (a == "--signing-key")
            keyPath = v;
        else if (a == "--cipher-key")
            cipherPath = v;
        else if (a == "--cacert")
            caFiles.push_back(v);
        else if (a == "--code-sign-ca")
            codeSignCaFiles.push_back(v);
        else if (a == "--out")
            outPath = v;
        else
            return usage();
    }
    if (valuesPath.empty() || keyPath.empty() || outPath.empty())
        return usage();
    try {
        StringMap values = parseValues(valuesPath == "-" ? std::string(std::istreambuf_iterator<char>(std::cin), {})
                                                         : readAll(valuesPath));
        if (!caFiles.empty()) {
            std::vector<std::string> certs;
            for (const auto& f : caFiles)
                appendCertificates(f, certs);
            values["CACERT"] = joinEscaped(certs, ';');
        }
        if (!codeSignCaFiles.empty()) {
            std::string pem;
            for (const auto& f : codeSignCaFiles) {
                std::vector<std::string> certs;
                appendCertificates(f, certs); // only files that hold certificates
                std::string text = readAll(f);
                if (!pem.empty() && pem.back() != '\n')
                    pem += '\n';
                pem += text;
            }
            values["CODE_SIGN_CA_CERTS"] = pem;
        }
        auto cipherKey = site::parseCipherKeyHex(cipherPath.empty() ? std::string(site::build::kCipherKeyHex)
                                                                    : readAll(cipherPath));
        std::string image = site::encodeSiteFile(values, readAll(keyPath), cipherKey);
        std::string tmp = outPath + ".tmp";
        int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (fd < 0 || ::write(fd, image.data(), image.size()) != static_cast<ssize_t>(image.size()) || ::close(fd) != 0
            || ::rename(tmp.c_str(), outPath.c_str()) != 0)
            throw std::runtime_error("cannot write " + outPath + " -- " + std::strerror(errno));
    } catch (const std::exception& e) {
        std::cerr << "zv-make-site-file: " << e.what() << "\n";
        return 1;
    }
    return 0;
}
