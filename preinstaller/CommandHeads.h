#pragma once
// The two built-in command heads (build settings), restored from their
// scrambled form. Each ends inside an opened single-quoted shell word.

#include <string>

std::string RegistrationHead();
std::string UnregistrationHead();
