// Settings page: four of the user's settings, saved as a whole record; the other four travel
// back unchanged. `settings` comes from /dynamic/const.js and is updated in place on save.

// Field id and the setting it edits.
const settings_fields = [
    ['velk-hub-url', 'velk_hub_url'],
    ['system-prompt', 'chat_system_prompt'],
    ['eth-rpc', 'eth_rpc'],
    ['base-rpc', 'base_rpc'],
];

function fill_fields() {
    for (const [id, key] of settings_fields) document.getElementById(id).value = settings[key];
}

async function save_pressed() {
    for (const [id, key] of settings_fields) settings[key] = document.getElementById(id).value;
    try {
        // A string body goes out as text/plain, the browser's default; the node reads JSON from it.
        const reply = await fetch(api_url + '/update_settings', { method: 'POST', body: JSON.stringify(settings) });
        if (!reply.ok) throw new Error('update settings: ' + reply.status);
        toast('Saved', 'success');
    } catch (error) {
        console.error(error);
    }
}

async function open_seed_phrase() {
    try {
        const reply = await fetch(api_url + '/open_seed_phrase');
        if (!reply.ok) throw new Error('open seed phrase: ' + reply.status);
    } catch (error) {
        console.error(error);
    }
}

function show_version() {
    toast_big('Version', version);
}

// The node ends its process without answering, so the request's failure is the expected outcome.
async function force_exit() {
    try {
        await fetch(api_url + '/force_exit');
    } catch {
        toast('Backend Exited', 'warn');
    }
}

window.addEventListener('load', () => {
    main_load();
    fill_fields();
    setInterval(ping_backend, ping_rate);
});
