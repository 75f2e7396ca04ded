#include "sources/tls_certificate.hpp"

#include <openssl/x509_vfy.h>

namespace tessary::sources {

CertificateProblem certificate_problem(long verify_result) {
  switch (verify_result) {
    case X509_V_ERR_HOSTNAME_MISMATCH:
    case X509_V_ERR_IP_ADDRESS_MISMATCH:
    case X509_V_ERR_EMAIL_MISMATCH:
      return CertificateProblem::kWrongName;
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
    case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
    case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
    case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
    case X509_V_ERR_CERT_UNTRUSTED:
    case X509_V_ERR_CERT_SIGNATURE_FAILURE:
      return CertificateProblem::kUntrusted;
    case X509_V_ERR_CERT_NOT_YET_VALID:
      return CertificateProblem::kNotYetValid;
    case X509_V_ERR_CERT_HAS_EXPIRED:
      return CertificateProblem::kExpired;
    default:
      return CertificateProblem::kUnknown;
  }
}

std::string_view certificate_problem_clause(CertificateProblem problem) {
  switch (problem) {
    case CertificateProblem::kWrongName: return "it is made out to another host name";
    case CertificateProblem::kUntrusted: return "it is not signed by a certificate authority this computer trusts";
    case CertificateProblem::kNotYetValid: return "it is not valid yet";
    case CertificateProblem::kExpired: return "it has expired";
    case CertificateProblem::kUnknown: return {};
  }
  return {};
}

std::string certificate_sentence(std::string_view subject, CertificateProblem problem) {
  std::string out(subject);
  out += " could not be verified";
  if (const std::string_view clause = certificate_problem_clause(problem); !clause.empty()) {
    out += ": ";
    out += clause;
  }
  out += ". Check the host name, or add the server's CA certificate.";
  return out;
}

}  // namespace tessary::sources
