import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';

import { effectiveModel, mergeSettings, parseSettings, providerById, providerRegistry } from '../../pages/assets/engine/settings.js';
import { providerIds, resetForTests } from '../../pages/assets/lib/i18n.js';
import {
  baseUrlFieldText,
  baseUrlWarnings,
  customModelValue,
  listedModel,
  modelFieldView,
  modelOptions,
  outcomeFor,
  priceNote,
  pricesAsOfDate,
  providerLayout,
  providerOptions,
  runConnectionTest,
  testSubject,
} from '../../pages/assets/settings/provider_view.js';
import { useRealCatalogues } from '../stub/catalogues.mjs';

before(() => useRealCatalogues('en-US'));
after(() => resetForTests());

const defaults = parseSettings(undefined);
const hostUnsupported =
  'Ortavo cannot send requests to this address. Access can be granted only to https addresses, http://localhost and http://127.0.0.1.';

/** @param {string} provider @param {string} id */
const modelOf = (provider, id) => providerById(provider).models.find((m) => m.id === id);

describe('the provider card layout', () => {
  test('offers the ten providers in their order under their labels, the hosted service as Ortavo', () => {
    const options = providerOptions();
    assert.deepEqual(options.map((o) => o.value), [...providerIds]);
    assert.equal(options[0].label, 'Ortavo');
    assert.equal(options.at(-1).label, 'Custom (OpenAI-compatible)');
  });

  test('holds for each provider the fields it needs', () => {
    // hostedOnly, key placeholder, model control, base URL place, base URL hint
    const rows = {
      cloud: [true, 'field_api_key_optional', 'text', 'none', null],
      openai: [false, 'field_api_key_placeholder', 'select', 'advanced', null],
      anthropic: [false, 'field_api_key_placeholder', 'select', 'none', null],
      gemini: [false, 'field_api_key_placeholder', 'select', 'none', null],
      deepseek: [false, 'field_api_key_placeholder', 'select', 'advanced', null],
      qwen: [false, 'field_api_key_placeholder', 'select', 'open', 'hint_qwen_workspace'],
      kimi: [false, 'field_api_key_placeholder', 'select', 'advanced', null],
      glm: [false, 'field_api_key_placeholder', 'select', 'advanced', null],
      minimax: [false, 'field_api_key_placeholder', 'select', 'advanced', null],
      custom: [false, 'field_api_key_optional', 'text', 'open', 'hint_custom_endpoint'],
    };
    assert.deepEqual(Object.keys(rows), Object.keys(providerRegistry));
    for (const [id, expected] of Object.entries(rows)) {
      const l = providerLayout(id);
      assert.deepEqual([l.hostedOnly, l.keyPlaceholder, l.model, l.baseUrl, l.baseUrlHint], expected, id);
      assert.equal(typeof l.keyUrl === 'string' && l.keyUrl.startsWith('https://'), id !== 'cloud', `${id} key page`);
    }
  });
});

describe('the model field', () => {
  test('lists each model with its note after " — ", then Custom…', () => {
    assert.deepEqual(modelOptions('openai'), [
      { value: 'gpt-4.1-mini', label: 'GPT-4.1 mini — recommended' },
      { value: 'gpt-4.1-nano', label: 'GPT-4.1 nano — cheapest, weaker outside English' },
      { value: 'gpt-5-mini', label: 'GPT-5 mini — reasoning model, slower' },
      { value: customModelValue, label: 'Custom…' },
    ]);
    assert.deepEqual(modelOptions('anthropic').map((o) => o.label), ['Claude Haiku 4.5 — recommended', 'Claude Sonnet 5', 'Custom…']);
  });

  test('Custom… for openai stores an empty model, the request uses gpt-4.1-mini, and typing gpt-5-mini selects GPT-5 mini', () => {
    assert.equal(listedModel(defaults, 'openai')?.label, 'GPT-4.1 mini');
    const custom = mergeSettings(defaults, { models: { openai: customModelValue } });
    assert.equal(custom.models.openai, '');
    assert.equal(listedModel(custom, 'openai'), null);
    assert.equal(effectiveModel(custom, 'openai'), 'gpt-4.1-mini');
    const typed = (text) => listedModel(mergeSettings(custom, { models: { openai: text } }), 'openai');
    assert.equal(typed('gpt-5'), null);
    assert.equal(typed('gpt-5-mini')?.label, 'GPT-5 mini');
    assert.equal(typed('my-finetune'), null);
  });
});

describe('typing a custom model id', () => {
  /**
   * Types `id` into "Custom model id" one character at a time, as the field
   * stores each keystroke, and answers what the field showed after each one.
   */
  function typeCustomId(id) {
    let settings = mergeSettings(defaults, { models: { openai: customModelValue } });
    const seen = [];
    for (let n = 1; n <= id.length; n++) {
      settings = mergeSettings(settings, { models: { openai: id.slice(0, n) } });
      seen.push({ typed: id.slice(0, n), ...modelFieldView(settings, 'openai', true) });
    }
    return { settings, seen };
  }

  test('keeps the select on Custom… and the input open at every keystroke, even where the text names a listed model', () => {
    const { settings, seen } = typeCustomId('gpt-4.1-mini-2025-04-14');
    const moved = seen.filter((s) => s.selected !== customModelValue || !s.customInput || s.listed !== null);
    assert.deepEqual(moved.map((s) => s.typed), []);
    assert.equal(settings.models.openai, 'gpt-4.1-mini-2025-04-14');
    assert.equal(effectiveModel(settings, 'openai'), 'gpt-4.1-mini-2025-04-14');
    const committed = modelFieldView(settings, 'openai', false);
    assert.deepEqual([committed.selected, committed.customInput], [customModelValue, true], 'an unlisted id stays custom');
  });

  test('switches to the listed model once the typed id is committed', () => {
    const { settings } = typeCustomId('gpt-5-mini');
    const view = modelFieldView(settings, 'openai', false);
    assert.deepEqual([view.selected, view.listed?.label, view.customInput], ['gpt-5-mini', 'GPT-5 mini', false]);
  });
});

describe('the price line', () => {
  const cases = [
    ['glm', 'glm-5.3-flash', '$0.08 / $0.25 per 1M tokens · prices as of September 10, 2026'],
    ['glm', 'glm-4.7-flash', 'Free · prices as of September 10, 2026'],
    ['deepseek', 'deepseek-v4-pro', 'Price not listed · prices as of September 10, 2026'],
    ['openai', 'gpt-5-mini', '$0.25 / $2.00 per 1M tokens · prices as of September 10, 2026'],
  ];
  for (const [provider, id, line] of cases) {
    test(`under ${modelOf(provider, id).label} reads "${line}"`, () => {
      assert.equal(priceNote(modelOf(provider, id), 'en-US'), line);
    });
  }

  test('writes the day the prices were taken in the UI language, in UTC wherever the machine is', () => {
    const tz = process.env.TZ;
    process.env.TZ = 'America/Los_Angeles';
    try {
      assert.deepEqual(
        ['en', 'de', 'ja', 'fr'].map((l) => pricesAsOfDate(l)),
        ['September 10, 2026', '10. September 2026', '2026年9月10日', '10 septembre 2026'],
      );
    } finally {
      if (tz === undefined) delete process.env.TZ;
      else process.env.TZ = tz;
    }
  });
});

describe('the base URL', () => {
  const cases = [
    { name: 'emptied for deepseek falls back to the default and warns of nothing', provider: 'deepseek', url: '', warnings: [] },
    {
      name: 'emptied for custom stays empty and warns naming the provider',
      provider: 'custom',
      url: '',
      warnings: ['Check the base URL for Custom (OpenAI-compatible): it must be a valid http(s) URL.'],
    },
    {
      name: 'of qwen left with its workspace placeholder is not a valid URL',
      provider: 'qwen',
      url: undefined,
      warnings: ['Check the base URL for Qwen (Alibaba Cloud): it must be a valid http(s) URL.'],
    },
    { name: 'over plain http to another machine cannot be reached', provider: 'custom', url: 'http://192.168.1.5:8080/v1', warnings: [hostUnsupported] },
    { name: 'over plain http to this machine is fine', provider: 'custom', url: 'http://localhost:11434/v1', warnings: [] },
  ];
  for (const { name, provider, url, warnings } of cases) {
    test(name, () => {
      const settings = url === undefined ? defaults : mergeSettings(defaults, { baseUrls: { [provider]: url } });
      assert.deepEqual(baseUrlWarnings(settings, provider), warnings);
    });
  }
});

describe('editing the base URL', () => {
  /**
   * The field as the browser edits it: each keystroke puts the character at
   * the caret, at the end of what the field shows, and the field stores the
   * result; `blur` leaves the field.
   */
  function edit(provider, steps) {
    let settings = defaults;
    let editing = false;
    const shown = () => baseUrlFieldText(settings, provider, editing);
    for (const step of steps) {
      if (step === 'blur') {
        editing = false;
        continue;
      }
      const value = step === 'clear' ? '' : shown() + step;
      editing = true;
      settings = mergeSettings(settings, { baseUrls: { [provider]: value } });
    }
    return { settings, shown: shown() };
  }

  test('emptied with the keyboard stays empty while it has the focus, so what is typed is stored alone', () => {
    const typed = [...'https://proxy.example.com/v1'];
    const emptied = edit('deepseek', ['clear']);
    assert.equal(emptied.shown, '');
    const { settings, shown } = edit('deepseek', ['clear', ...typed]);
    assert.equal(shown, 'https://proxy.example.com/v1');
    assert.equal(settings.baseUrls.deepseek, 'https://proxy.example.com/v1');
    assert.equal(edit('deepseek', ['clear', ...typed, 'blur']).shown, 'https://proxy.example.com/v1');
  });

  test('left empty shows the default again once it loses the focus, for custom nothing', () => {
    const deepseek = edit('deepseek', ['clear', 'blur']);
    assert.equal(deepseek.shown, 'https://api.deepseek.com');
    assert.equal(deepseek.settings.baseUrls.deepseek, '', 'stored as left, read as the default');
    assert.equal(edit('custom', ['clear', 'blur']).shown, '');
  });
});

describe('a connection test result', () => {
  const settings = mergeSettings(defaults, { provider: 'custom', models: { custom: 'llama3.1' }, baseUrls: { custom: 'http://localhost:11434/v1' } });
  const keys = { custom: 'k-1', openai: 'sk-1' };
  const last = { subject: testSubject(settings, keys, 'custom'), outcome: { ok: true, text: 'Works' } };

  test('shows beside the settings it tested, an unsaved edit that changes nothing it sends included', () => {
    assert.deepEqual(outcomeFor(last, testSubject(settings, keys, 'custom')), { ok: true, text: 'Works' });
    const sameTest = mergeSettings(settings, { language: 'de', models: { custom: ' llama3.1 ' }, baseUrls: { openai: 'https://x.example/v1' } });
    assert.deepEqual(outcomeFor(last, testSubject(sameTest, { ...keys, openai: 'sk-2' }, 'custom')), { ok: true, text: 'Works' });
    assert.equal(outcomeFor(null, testSubject(settings, keys, 'custom')), null);
  });

  const changes = [
    ['the provider changes', settings, keys, 'openai'],
    ['the key changes', settings, { ...keys, custom: 'k-2' }, 'custom'],
    ['the key is removed', settings, { openai: 'sk-1' }, 'custom'],
    ['the base URL changes', mergeSettings(settings, { baseUrls: { custom: '' } }), keys, 'custom'],
    ['the model changes', mergeSettings(settings, { models: { custom: 'qwen2.5' } }), keys, 'custom'],
  ];
  for (const [what, changed, changedKeys, provider] of changes) {
    test(`goes away when ${what}`, () => {
      assert.equal(outcomeFor(last, testSubject(changed, changedKeys, provider)), null);
    });
  }

  test('of qwen goes away once its placeholder base URL is the one on screen', () => {
    const qwen = mergeSettings(defaults, { provider: 'qwen', baseUrls: { qwen: 'https://ws-1.example.com/compatible-mode/v1' } });
    const tested = { subject: testSubject(qwen, { qwen: 'q' }, 'qwen'), outcome: { ok: true, text: 'Works' } };
    const back = mergeSettings(qwen, { baseUrls: { qwen: '' } });
    assert.notEqual(baseUrlWarnings(back, 'qwen').length, 0);
    assert.equal(outcomeFor(tested, testSubject(back, { qwen: 'q' }, 'qwen')), null);
  });
});

describe('Test connection', () => {
  /** Runs the test over a recording sendMessage that answers `answer`. */
  async function run(settings, keys, providerId, answer = { ok: true }) {
    const sent = [];
    const log = [];
    const outcome = await runConnectionTest({
      settings,
      keys,
      providerId,
      sendMessage: async (message) => {
        sent.push(message);
        if (answer instanceof Error) throw answer;
        return answer;
      },
      trace: (line) => log.push(line),
    });
    return { outcome, sent, log };
  }

  const unreachable = [
    ['qwen', 'the untouched qwen base URL', undefined],
    ['custom', 'plain http to another machine', 'http://192.168.1.5:8080/v1'],
  ];
  for (const [provider, what, url] of unreachable) {
    test(`with ${what} sends nothing and says the host cannot be reached`, async () => {
      const settings = url === undefined ? defaults : mergeSettings(defaults, { baseUrls: { [provider]: url } });
      const { outcome, sent, log } = await run(settings, { [provider]: 'sk-q' }, provider);
      assert.deepEqual(sent, []);
      assert.deepEqual(outcome, { ok: false, text: hostUnsupported });
      assert.deepEqual(log, [`settings: the connection test of ${provider} was not sent, its base URL cannot be reached`]);
    });
  }

  test('sends what is on screen, saved or not: the typed key, the effective model and base URL', async () => {
    const onScreen = mergeSettings(defaults, {
      provider: 'custom',
      models: { custom: 'llama3.1', openai: '' },
      baseUrls: { custom: ' http://127.0.0.1:8080/v1 ' },
    });
    const custom = await run(onScreen, { custom: 'local-key' }, 'custom');
    assert.deepEqual(custom.sent, [
      { type: 'TEST_CONNECTION', provider: 'custom', apiKey: 'local-key', model: 'llama3.1', baseUrl: 'http://127.0.0.1:8080/v1' },
    ]);
    const openai = await run(onScreen, {}, 'openai');
    assert.deepEqual(openai.sent, [
      { type: 'TEST_CONNECTION', provider: 'openai', apiKey: '', model: 'gpt-4.1-mini', baseUrl: 'https://api.openai.com/v1' },
    ]);
  });

  const answers = [
    { name: 'a success reads Works', answer: { ok: true }, outcome: { ok: true, text: 'Works' }, line: 'worked' },
    {
      name: 'a failure reads the result\'s message',
      answer: { ok: false, code: 'invalid_api_key', message: 'OpenAI rejected the API key.' },
      outcome: { ok: false, text: 'OpenAI rejected the API key.' },
      line: 'failed (invalid_api_key)',
    },
    {
      name: 'a rejection reads the error\'s own message',
      answer: new Error('The message could not be handled by the Ortavo desktop app'),
      outcome: { ok: false, text: 'The message could not be handled by the Ortavo desktop app' },
      line: 'could not run (Error)',
    },
  ];
  for (const { name, answer, outcome, line } of answers) {
    test(name, async () => {
      const result = await run(defaults, { openai: 'sk-1' }, 'openai', answer);
      assert.deepEqual(result.outcome, outcome);
      assert.deepEqual(result.log, [`settings: the connection test of openai ${line}`]);
    });
  }
});
