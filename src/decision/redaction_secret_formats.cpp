// Secrets known by their form alone: vendors' token prefixes and JSON web tokens.
#include "decision/redaction_secret_formats.hpp"

#include <algorithm>
#include <array>
#include <cstddef>

namespace ostrel::redaction::detail {
namespace {

struct VendorToken {
  std::string_view prefix;
  std::size_t minimum_length;
  // The minimum length's bytes after the prefix must be capital letters or digits: the
  // prefix is a common word ("ASIA_PACIFIC_REGION").
  bool upper_alphanumeric = false;
};

// Vendors' published token prefixes. A token matching several rows (an Anthropic key
// also starts with "sk-") is redacted as soon as one row's minimum length is met. The
// minimum leaves room for at least a dozen characters after the prefix, so that words
// that merely begin alike ("sk-learn", "hvs.log") stay.
constexpr std::array<VendorToken, 69> kVendorTokens{{
    {"AKIA", 20},              // AWS access key id
    {"ASIA", 20, true},        // AWS temporary access key id
    {"sk-ant-", 24},           // Anthropic API key
    {"sk-", 20},               // OpenAI-style secret key (also sk-proj-, sk-svcacct-)
    {"sk_live_", 20},          // Stripe live secret key
    {"rk_live_", 20},          // Stripe live restricted key
    {"sk_test_", 20},          // Stripe test secret key
    {"rk_test_", 20},          // Stripe test restricted key
    {"whsec_", 20},            // Stripe webhook signing secret
    {"hf_", 20},               // Hugging Face access token
    {"xapp-", 20},             // Slack app-level token
    {"npm_", 20},              // npm access token
    {"ghp_", 20},              // GitHub personal access token (classic)
    {"gho_", 20},              // GitHub OAuth access token
    {"ghs_", 20},              // GitHub server-to-server token
    {"ghr_", 20},              // GitHub refresh token
    {"ghu_", 20},              // GitHub user-to-server token
    {"github_pat_", 24},       // GitHub fine-grained personal access token
    {"glpat-", 20},            // GitLab personal access token
    {"gldt-", 20},             // GitLab deploy token
    {"glptt-", 20},            // GitLab pipeline trigger token
    {"glrt-", 20},             // GitLab runner token
    {"glcbt-", 20},            // GitLab CI/CD job token
    {"glimt-", 20},            // GitLab incoming mail token
    {"glft-", 20},             // GitLab feed token
    {"gloas-", 20},            // GitLab OAuth application secret
    {"GR1348941", 24},         // GitLab runner registration token
    {"xoxb-", 15},             // Slack bot token
    {"xoxp-", 15},             // Slack user token
    {"xoxa-", 15},             // Slack workspace access token
    {"xoxr-", 15},             // Slack refresh token
    {"xoxs-", 15},             // Slack session token
    {"xoxe.", 15},             // Slack rotating token
    {"xoxe-", 15},             // Slack rotating refresh token
    {"AIza", 30},              // Google API key
    {"ya29.", 20},             // Google OAuth 2.0 access token
    {"GOCSPX-", 24},           // Google OAuth client secret
    {"SG.", 50},               // SendGrid API key
    {"hvs.", 20},              // HashiCorp Vault service token
    {"hvb.", 20},              // HashiCorp Vault batch token
    {"hvr.", 20},              // HashiCorp Vault recovery token
    {"dckr_pat_", 24},         // Docker Hub personal access token
    {"dckr_oat_", 24},         // Docker Hub organisation access token
    {"pypi-", 24},             // PyPI API token
    {"dop_v1_", 24},           // DigitalOcean personal access token
    {"doo_v1_", 24},           // DigitalOcean OAuth token
    {"dor_v1_", 24},           // DigitalOcean refresh token
    {"shpat_", 20},            // Shopify access token
    {"shpss_", 20},            // Shopify shared secret
    {"shpca_", 20},            // Shopify custom app token
    {"shppa_", 20},            // Shopify private app token
    {"ATATT3", 24},            // Atlassian API token
    {"ATBB", 24},              // Bitbucket app password
    {"dapi", 36},              // Databricks access token
    {"lin_api_", 24},          // Linear API key
    {"PMAK-", 24},             // Postman API key
    {"glsa_", 24},             // Grafana service account token
    {"glc_", 24},              // Grafana Cloud token
    {"NRAK-", 24},             // New Relic user key
    {"sntrys_", 24},           // Sentry organisation token
    {"sntryu_", 24},           // Sentry user token
    {"dp.pt.", 24},            // Doppler personal token
    {"dp.st.", 24},            // Doppler service token
    {"pul-", 24},              // Pulumi access token
    {"tskey-", 20},            // Tailscale key
    {"ops_eyJ", 40},           // 1Password service account token
    {"AGE-SECRET-KEY-1", 32},  // age private key
    {"sbp_", 24},              // Supabase access token
    {"r8_", 20},               // Replicate API token
}};

// The first bytes of the prefixes, and the shortest minimum: most words are turned
// away by these two before any prefix is compared.
constexpr std::array<bool, 256> kVendorFirstBytes = [] {
  std::array<bool, 256> first{};
  for (const auto& row : kVendorTokens) first[static_cast<unsigned char>(row.prefix[0])] = true;
  return first;
}();
constexpr std::size_t kShortestVendorToken = [] {
  std::size_t shortest = kVendorTokens[0].minimum_length;
  for (const auto& row : kVendorTokens) shortest = std::min(shortest, row.minimum_length);
  return shortest;
}();

bool is_jwt_part_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_';
}

bool is_json_web_token(std::string_view token) {
  if (token.size() < 20 || !token.starts_with("eyJ")) return false;
  std::size_t parts = 0;
  std::size_t start = 0;
  for (;;) {
    const auto dot = token.find('.', start);
    const auto part = token.substr(start, dot == std::string_view::npos ? dot : dot - start);
    if (part.empty()) return false;
    for (const char c : part) {
      if (!is_jwt_part_char(c)) return false;
    }
    ++parts;
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return parts == 3;
}

}  // namespace

bool is_vendor_token(std::string_view token) {
  if (token.size() < kShortestVendorToken ||
      !kVendorFirstBytes[static_cast<unsigned char>(token[0])]) {
    return false;
  }
  for (const auto& row : kVendorTokens) {
    if (token.size() < row.minimum_length || !token.starts_with(row.prefix)) continue;
    if (!row.upper_alphanumeric) return true;
    const auto tail = token.substr(row.prefix.size(), row.minimum_length - row.prefix.size());
    if (std::all_of(tail.begin(), tail.end(),
                    [](char c) { return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); })) {
      return true;
    }
  }
  return false;
}

bool is_whole_secret(std::string_view text) {
  return is_vendor_token(text) || is_json_web_token(text);
}

}  // namespace ostrel::redaction::detail
