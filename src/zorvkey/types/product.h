// The product names and the fixed texts the module shows, sends or keeps,
// in one place. Hosts, the platform and the dialog programs rely on them as
// they stand.
#pragma once

#include <string_view>

namespace zorv::types::product {

// The token as hosts see it.
inline constexpr std::string_view kManufacturerID = "Velkor, Inc";
inline constexpr std::string_view kLibraryDescription = "Brightseal PKCS#11 Library";
inline constexpr std::string_view kSlotDescription = "Brightseal PKCS#11 Virtual Slot";
inline constexpr std::string_view kTokenLabel = "Brightseal Vuroriz Signer";
inline constexpr std::string_view kTokenModel = "Brightseal";
inline constexpr std::string_view kTokenSerialNumber = "BSQ0123456789";

// The module in its User-Agent ("Quillmark-PKCS11/<version> (os; arch)"),
// and the platform client's own default one.
inline constexpr std::string_view kUserAgentProduct = "Quillmark-PKCS11";
inline constexpr std::string_view kClientSDKAgent = "Scrivane-ClientSDK";
inline constexpr std::string_view kClientSDKVersion = "development";

// The signing platform: its default address and the path of its calls.
inline constexpr std::string_view kDefaultHost = "https://api.oriel.example/";
inline constexpr std::string_view kPlatformPathPrefix = "scrivane/";
inline constexpr std::string_view kNumSignaturesSetting = "oriel.scrivane.pkcs11.default.numSignatures";

// What an authorisation and a signature tell the platform about us.
inline constexpr std::string_view kAuthorizeDescription = "Approve signing request from Brightseal Vuroriz Signer";
inline constexpr std::string_view kAuthorizeClientData = "Brightseal Vuroriz Signer";
inline constexpr std::string_view kOAuth2CodeDescription = "Brightseal Vuroriz Signer Signing Request";
inline constexpr std::string_view kPKCS11ClientData = "PKCS#11 Client";

// The home directory under the user's, and where none can be found.
inline constexpr std::string_view kHomeDirName = ".scrivane";
inline constexpr std::string_view kFallbackHomeDirName = "scrivane";

// The local assistant, and the URL scheme it registers.
inline constexpr std::string_view kAssistantNotRunning = "Velkor Helmsway is not running";
inline constexpr std::string_view kAssistantURLScheme = "qvhelmsway";

// The notice on the terminal while an approval on the phone is awaited.
inline constexpr std::string_view kPhoneApprovalNotice =
    "Token label: Brightseal Vuroriz Signer\nManufacturer: Velkor, Inc.\n\n"
    "Start the authorization of the digital signature with the\n"
    "Penwick Mobile application on your smartphone.\n";

}  // namespace zorv::types::product
