# Exceptions to the module boundaries of cmake/module_checks.cmake, while engine code moves out of
# the feature modules into the engines' folders and the switches over kinds become traits of the
# Connector descriptor. Each line goes when its include, link or name does: the check warns about
# a line that no longer matches anything, and once the line is gone it keeps the include, link or
# name from coming back. Add no line here for new code.

# Wrong-way arrows between top-level folders ("from>to").
set(TESSARY_ARROW_EXCEPTIONS)

# Includes that break the ranks or reach another folder's private header ("file>include").
set(TESSARY_INCLUDE_EXCEPTIONS)

# Declared links that break the ranks ("module>module", "module>driver library").
set(TESSARY_LINK_EXCEPTIONS)

# Files of src/ that still name kinds (`Source::k...`) outside src/wire, src/sources and
# src/lib/connectors.cpp.
set(TESSARY_KIND_NAME_EXCEPTIONS)
