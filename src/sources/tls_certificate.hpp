// What was wrong with a server's TLS certificate, read from the TLS library's verification result
// (OpenSSL's X509_V_ERR_* codes, which libcurl hands on as its verify result), and the words that
// name it in an engine's certificate sentence. An engine that knows only that verification failed
// says no more than that: no sentence names a cause the library did not report.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace tessary::sources {

enum class CertificateProblem : std::uint8_t { kUnknown, kWrongName, kUntrusted, kNotYetValid, kExpired };

// The problem a verification result stands for; X509_V_OK and codes without a plain meaning are
// kUnknown.
CertificateProblem certificate_problem(long verify_result);

// The clause naming the problem, as in "... could not be verified: it is not valid yet."; empty
// for kUnknown.
std::string_view certificate_problem_clause(CertificateProblem problem);

// "<subject> could not be verified", the problem's clause after a colon when it is known, then
// ". Check the host name, or add the server's CA certificate." Certificate sentences never advise
// turning TLS or its verification off: a certificate that does not verify may be an impostor's.
std::string certificate_sentence(std::string_view subject, CertificateProblem problem);

}  // namespace tessary::sources
