// The four payloads and anchors, as rows of (leading spaces, text, trailing
// spaces) so that every space is visible and no editor can strip one.
#include <string>

#include "installer.hpp"

namespace installer {
namespace {

// code1: the strategy menu's new option.
constexpr Row kCode1[] = {
    {44, R"(<option value="Velmora">Velmora</option>)", 0},
};

// code2: three hidden containers; the last stays open for the host's
// repeated closing line. (Two placeholders contain )" and so take R"~(...)~".)
constexpr Row kCode2[] = {
    {36, R"(<div id="velmora_option_container" class="hidden">)", 0},
    {40, R"(<select id="velmora_option" name="velmora_option">)", 0},
    {44, R"(<option value="" disabled selected>Select an option:</option>)", 0},
    {44, R"(<option value="option 1">High/Low + 2DS</option>)", 0},
    {44, R"(<option value="option 2">High/Low + 4S</option>)", 0},
    {40, R"(</select>)", 0},
    {36, R"(</div>)", 2},
    {36, R"(<div id="velmora_progression_container" class="hidden">)", 0},
    {40, R"(<div class="input-row">)", 0},
    {42, R"~(<input type="text" id="velmora_progression" name="velmora_progression" placeholder="Enter progressions on 1st loss, 2nd loss.. (e.g. 2,4..)">)~", 0},
    {40, R"(</div>)", 0},
    {36, R"(</div>)", 4},
    {36, R"(<div id="velmora_zero_pct_container" class="hidden">)", 0},
    {40, R"(<div class="input-row">)", 0},
    {42, R"~(<input type="text" id="velmora_zero_pct" name="velmora_zero_pct" placeholder="Enter percentage bet on 0 (e.g. 20)">)~", 0},
    {40, R"(</div>)", 8},
};

// code3: the call of the toggle function.
constexpr Row kCode3[] = {
    {0, R"(toggleVelmoraOptions();)", 0},
};

// code4: the toggle function; the else branch, the listener call and the
// function are closed by the host's three repeated lines.
constexpr Row kCode4[] = {
    {0, R"(function toggleVelmoraOptions() {)", 0},
    {4, R"(var strategyDropdown = document.getElementById('option_menu_strategy');)", 0},
    {4, R"(var VelmoraOptionsContainer = document.getElementById('velmora_option_container');)", 1},
    {4, R"(var VelmoraOptionsMenu = document.getElementById('velmora_option');)", 1},
    {4, R"(var VelmoraProgOptions = document.getElementById('velmora_progression_container');)", 1},
    {4, R"(var VelmoraProgMenu = document.getElementById('velmora_progression');)", 1},
    {4, R"(var VelmoraZeroPercOptions = document.getElementById('velmora_zero_pct_container');)", 1},
    {4, R"(var VelmoraZeroPerc = document.getElementById('velmora_zero_pct');)", 1},
    {4, "", 0},
    {4, R"(// Event listener for strategy selection)", 0},
    {4, R"(strategyDropdown.addEventListener('change', function () {)", 0},
    {8, R"(if (this.value === 'Velmora') {)", 0},
    {12, R"(VelmoraOptionsContainer.classList.remove('hidden');)", 1},
    {12, R"(VelmoraOptionsMenu.setAttribute('required', 'required');)", 0},
    {12, R"(VelmoraProgOptions.classList.remove('hidden');)", 1},
    {12, R"(VelmoraProgMenu.setAttribute('required', 'required');)", 0},
    {12, R"(VelmoraZeroPercOptions.classList.remove('hidden');)", 1},
    {0, "", 0},
    {8, R"(} else {)", 0},
    {12, R"(VelmoraOptionsContainer.classList.add('hidden');)", 1},
    {12, R"(VelmoraOptionsMenu.removeAttribute('required');)", 1},
    {12, R"(VelmoraOptionsMenu.value = "";)", 1},
    {12, R"(VelmoraProgOptions.classList.add('hidden');)", 1},
    {12, R"(VelmoraProgMenu.removeAttribute('required');)", 1},
    {12, R"(VelmoraProgMenu.value = "";)", 0},
    {12, R"(VelmoraZeroPercOptions.classList.add('hidden');)", 0},
    {12, R"(VelmoraZeroPerc.value = "";)", 0},
};

template <std::size_t N>
constexpr int count(const Row (&)[N]) {
  return static_cast<int>(N);
}

std::string render(const Row& row) {
  return std::string(row.lead, ' ') + row.text + std::string(row.trail, ' ');
}

// "\n" followed by each row and its line break.
pyx::Ref payload(const Row* rows, int n) {
  std::string s = "\n";
  for (int i = 0; i < n; ++i) s += render(rows[i]) + "\n";
  return pyx::Ref::steal(PyUnicode_FromStringAndSize(s.data(), static_cast<Py_ssize_t>(s.size())));
}

}  // namespace

// The anchors carry their own spaces: the Orravel option needs its trailing
// space, the trelwin input at least 40 leading ones.
const Step kSteps[4] = {
    {"add_code_after_line", "file_path_html", "code1",
     {0, R"(<option value="Orravel">Orravel</option>)", 1}},
    {"add_code_after_two_lines", "file_path_html", "code2",
     {40, R"(<input type="number" id="trelwinPick_center_input" name="trelwinPick_center" placeholder="Your pick" min="1" max="36">)", 0}},
    {"add_code_after_line", "file_path_js", "code3", {0, R"(toggleTessaryOptions();)", 0}},
    {"add_code_after_three_lines", "file_path_js", "code4", {0, R"(trelwinPickInput.value = "";)", 0}},
};

pyx::Ref row_text(const Row& row) {
  std::string s = render(row);
  return pyx::Ref::steal(PyUnicode_FromStringAndSize(s.data(), static_cast<Py_ssize_t>(s.size())));
}

void bind_payloads(PyObject* m) {
  pyx::check(PyModule_AddObjectRef(m, "code1", payload(kCode1, count(kCode1)).get()));
  pyx::check(PyModule_AddObjectRef(m, "code2", payload(kCode2, count(kCode2)).get()));
  pyx::check(PyModule_AddObjectRef(m, "code3", payload(kCode3, count(kCode3)).get()));
  pyx::check(PyModule_AddObjectRef(m, "code4", payload(kCode4, count(kCode4)).get()));
}

}  // namespace installer
