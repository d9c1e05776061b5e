# The operator's manifest key as a build takes it: empty (files.xml is taken unsigned) or the
# Ed25519 public key as `korvalen-publish --gen-key` prints it, 64 hexadecimal digits. Anything
# else stops the configure: a launcher built with a mistyped key would refuse every publication,
# and one built without the key the operator meant to give it would trust any.

# Sets out to the key's digits in lower case, or to "" when value is empty.
function(korvalen_manifest_key_digits value out)
    if(value STREQUAL "")
        set(${out} "" PARENT_SCOPE)
        return()
    endif()
    string(LENGTH "${value}" length)
    if(NOT length EQUAL 64 OR NOT value MATCHES "^[0-9a-fA-F]+$")
        message(FATAL_ERROR
            "KORVALEN_MANIFEST_KEY must be empty or the public key as korvalen-publish --gen-key "
            "prints it: 64 hexadecimal digits. It is \"${value}\" (${length} characters).")
    endif()
    string(TOLOWER "${value}" digits)
    set(${out} "${digits}" PARENT_SCOPE)
endfunction()
