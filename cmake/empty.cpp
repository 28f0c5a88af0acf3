// Placeholder translation unit for a subsystem that has no sources yet.
namespace korvel::detail { inline void empty_library_anchor() {} }
