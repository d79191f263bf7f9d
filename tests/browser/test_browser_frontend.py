"""The installed front end in a real headless Chromium, driven by Playwright:
the page a user gets after the installer patched the sample host files.

The browser comes from the ``browser`` fixture in conftest.py.
"""
import json

import pytest

from installkit import make_site, run

pytestmark = pytest.mark.browser

VELMORA_CONTAINERS = ["velmora_option_container", "velmora_progression_container", "velmora_zero_pct_container"]


@pytest.fixture(scope="module")
def installed_site(tmp_path_factory):
    site = make_site(tmp_path_factory.mktemp("host") / "app")
    assert run(site) == ""
    return site


@pytest.fixture
def page(browser, installed_site):
    context = browser.new_context()
    page = context.new_page()
    errors = []
    page.on("pageerror", lambda error: errors.append(f"page error: {error}"))
    page.on("console", lambda message: message.type == "error" and errors.append(f"console: {message.text}"))
    page.goto((installed_site / "index.html").as_uri())
    page.wait_for_load_state("load")
    yield page
    context.close()
    assert errors == []


def hidden(page, element_id):
    return page.locator(f"#{element_id}").is_hidden()


def test_velmora_joins_the_strategy_menu_once(page):
    values = page.eval_on_selector_all("#option_menu_strategy option", "options => options.map(o => o.value)")
    assert values.count("Velmora") == 1
    assert values[values.index("Orravel") + 1] == "Velmora"
    assert page.locator('#option_menu_strategy option[value="Velmora"]').text_content() == "Velmora"
    # The containers land inside the host's strategy options, beside its own.
    parents = page.evaluate(
        "ids => ids.map(id => document.getElementById(id).parentElement.className)", VELMORA_CONTAINERS)
    assert parents == ["strategy-options"] * 3
    assert all(hidden(page, c) for c in VELMORA_CONTAINERS)


def test_choosing_velmora_shows_its_fields_and_another_strategy_resets_them(page):
    page.select_option("#option_menu_strategy", "Velmora")
    assert not any(hidden(page, c) for c in VELMORA_CONTAINERS)
    required = page.evaluate(
        "() => ['velmora_option', 'velmora_progression', 'velmora_zero_pct']"
        ".map(id => document.getElementById(id).required)")
    assert required == [True, True, False]

    page.select_option("#velmora_option", "option 2")
    page.fill("#velmora_progression", "2,4,8")
    page.fill("#velmora_zero_pct", "20")
    page.select_option("#option_menu_strategy", "Calvane")
    assert all(hidden(page, c) for c in VELMORA_CONTAINERS)
    state = page.evaluate(
        "() => ['velmora_option', 'velmora_progression', 'velmora_zero_pct']"
        ".map(id => [document.getElementById(id).required, document.getElementById(id).value])")
    assert state == [[False, ""], [False, ""], [False, ""]]


def test_velmora_form_reaches_the_host_with_its_fields(page):
    page.select_option("#casino", "Brightwater")
    page.select_option("#option_menu_strategy", "Velmora")
    # Required fields still empty: the browser refuses to submit.
    page.click("#start_button")
    assert page.text_content("#form_preview") == ""
    page.select_option("#velmora_option", "option 1")
    page.fill("#velmora_progression", "3,3,4")
    page.click("#start_button")
    data = json.loads(page.text_content("#form_preview"))
    assert data["strategy"] == "Velmora"
    assert (data["velmora_option"], data["velmora_progression"], data["velmora_zero_pct"]) == ("option 1", "3,3,4", "")


def test_host_strategies_still_toggle(page):
    page.select_option("#option_menu_strategy", "Tessary")
    assert not hidden(page, "tessary_option_container")
    assert all(hidden(page, c) for c in VELMORA_CONTAINERS)
    page.select_option("#tessary_option", "tiers")
    page.select_option("#option_menu_strategy", "Trelwin")
    assert hidden(page, "tessary_option_container") and not hidden(page, "trelwin_pick_container")
    assert page.eval_on_selector("#tessary_option", "e => [e.value, e.required]") == ["", False]
    page.select_option("#option_menu_strategy", "Orravel")
    assert hidden(page, "trelwin_pick_container")
    assert all(hidden(page, c) for c in VELMORA_CONTAINERS)
