// Rotavex front end: shows each strategy's own option fields while it is
// selected, and hands the submitted form to the host as one JSON object.

function toggleTessaryOptions() {
    var strategyDropdown = document.getElementById('option_menu_strategy');
    var tessaryOptionContainer = document.getElementById('tessary_option_container');
    var tessaryOptionMenu = document.getElementById('tessary_option');

    strategyDropdown.addEventListener('change', function () {
        if (this.value === 'Tessary') {
            tessaryOptionContainer.classList.remove('hidden');
            tessaryOptionMenu.setAttribute('required', 'required');
        } else {
            tessaryOptionContainer.classList.add('hidden');
            tessaryOptionMenu.removeAttribute('required');
            tessaryOptionMenu.value = "";
        }
    });
}

function toggleTrelwinOptions() {
    var strategyDropdown = document.getElementById('option_menu_strategy');
    var trelwinPickContainer = document.getElementById('trelwin_pick_container');
    var trelwinPickInput = document.getElementById('trelwinPick_center_input');

    strategyDropdown.addEventListener('change', function () {
        if (this.value === 'Trelwin') {
            trelwinPickContainer.classList.remove('hidden');
            trelwinPickInput.setAttribute('required', 'required');
        } else {
            trelwinPickContainer.classList.add('hidden');
            trelwinPickInput.removeAttribute('required');
            trelwinPickInput.value = "";
        }
    });
}

// Hidden fields of other strategies are empty, so only the chosen
// strategy's settings carry values.
function collectFormData(form) {
    var data = {};
    new FormData(form).forEach(function (value, key) {
        data[key] = value;
    });
    return data;
}

function submitStrategyForm(event) {
    event.preventDefault();
    var data = collectFormData(event.target);
    document.getElementById('form_preview').textContent = JSON.stringify(data, null, 2);
    if (window.rotavex && typeof window.rotavex.saveFormData === 'function') {
        window.rotavex.saveFormData(data);
    }
}

document.getElementById('strategy_form').addEventListener('submit', submitStrategyForm);

toggleTessaryOptions();
toggleTrelwinOptions();
