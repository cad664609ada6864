#pragma once

#include <cctype>
#include <string>

// GoogleTest parameter names may hold only letters, digits and underscores.
struct CaseName {
    template <typename Info>
    std::string operator()(const Info& info) const {
        std::string name = info.param.name;
        for (auto& ch : name)
            if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
        return name;
    }
};
