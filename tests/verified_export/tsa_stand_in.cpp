/*
 * Runs the openssl command line to make a throwaway root, a signing certificate and a
 * configuration in one folder, then answers time-stamp queries from those files. The constructor
 * has to finish first, because reply() reads the key, certificate and configuration it wrote.
 * Setup errors throw, while a failed signing run gives an empty optional that a test server can
 * turn into an HTTP error. The canned rejection needs neither files nor openssl.
 */
#include "tsa_stand_in.hpp"

#include <atomic>
#include <stdexcept>

#include <fmt/format.h>

#include "export_test_support.hpp"

namespace vlm::exporting::testing {

namespace {

void openssl(const std::vector<std::string>& arguments) {
  std::vector<std::string> argv = {"openssl"};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  if (!run_tool(argv)) throw std::runtime_error("openssl " + arguments.front() + " failed");
}

}  // namespace

TsaStandIn::TsaStandIn(std::filesystem::path folder) : folder_(std::move(folder)), ca_crt_(folder_ / "ca.crt") {
  std::filesystem::create_directories(folder_);
  const auto at = [this](std::string_view name) { return (folder_ / std::string(name)).string(); };
  openssl({"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout", at("ca.key"),
           "-out", at("ca.crt"), "-subj", "/CN=Test Root", "-days", "3", "-addext", "basicConstraints=critical,CA:TRUE",
           "-addext", "keyUsage=critical,keyCertSign,cRLSign"});
  openssl({"req", "-new", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout", at("tsa.key"),
           "-out", at("tsa.csr"), "-subj", "/CN=Test TSA"});
  write_file(folder_ / "tsa.ext",
             "basicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature\nextendedKeyUsage=critical,timeStamping\n");
  // openssl x509 -req takes the extensions from tsa.ext here, not from the request, so the
  // timeStamping usage must be written there.
  openssl({"x509", "-req", "-in", at("tsa.csr"), "-CA", at("ca.crt"), "-CAkey", at("ca.key"), "-CAcreateserial", "-out",
           at("tsa.crt"), "-days", "3", "-extfile", at("tsa.ext")});
  write_file(folder_ / "serial", "01\n");
  write_file(folder_ / "tsa.cnf", fmt::format(R"([ tsa ]
default_tsa = tsa_config
[ tsa_config ]
serial = {}
crypto_device = builtin
signer_digest = sha256
default_policy = 1.2.3.4.1
digests = sha256
accuracy = secs:1
ordering = no
tsa_name = no
ess_cert_id_chain = no
ess_cert_id_alg = sha256
)",
                                              at("serial")));
}

std::optional<std::string> TsaStandIn::reply(std::string_view query) const {
  // One atomic counter serves all instances, so parallel calls never share file names; the first
  // call in a process uses query-1.tsq and reply-1.tsr.
  static std::atomic<int> counter{0};
  const int n = ++counter;
  const auto query_file = folder_ / fmt::format("query-{}.tsq", n);
  const auto reply_file = folder_ / fmt::format("reply-{}.tsr", n);
  write_file(query_file, query);
  if (!run_tool({"openssl", "ts", "-reply", "-config", (folder_ / "tsa.cnf").string(), "-queryfile",
                 query_file.string(), "-inkey", (folder_ / "tsa.key").string(), "-signer",
                 (folder_ / "tsa.crt").string(), "-out", reply_file.string()})) {
    return std::nullopt;
  }
  return read_text(reply_file);
}

std::string TsaStandIn::reply_for_other_data() const {
  const auto data = folder_ / "other.txt";
  write_file(data, "not the manifest");
  const auto query = folder_ / "other.tsq";
  // Granted and signed like a normal reply, but its digest is that of other.txt, so it must not
  // pass for a manifest.
  openssl({"ts", "-query", "-data", data.string(), "-sha256", "-cert", "-out", query.string()});
  auto granted = reply(read_text(query));
  if (!granted) throw std::runtime_error("openssl ts -reply failed");
  return *granted;
}

// The literal is split because \x05 would otherwise swallow the hex letters b, a and d; 11 bytes
// plus 5 letters make the 16.
std::string rejection_reply() {
  // TimeStampResp { status { status rejection(2), statusString { "badrq" } } }
  return std::string(
      "\x30\x0E\x30\x0C\x02\x01\x02\x30\x07\x0C\x05"
      "badrq",
      16);
}

}  // namespace vlm::exporting::testing
