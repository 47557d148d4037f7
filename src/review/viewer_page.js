'use strict';
(function () {
  // Every server value reaches the page through textContent, attributes set one by one
  // or form values; stored targets come from agents and MCP servers and may hold markup.
  var state = { status: null, selectedId: null };

  function $(id) { return document.getElementById(id); }
  function str(value) { return value === null || value === undefined ? '' : String(value); }
  function list(value) { return Array.isArray(value) ? value : []; }
  function obj(value) { return value && typeof value === 'object' && !Array.isArray(value) ? value : {}; }
  function num(value) { var n = Number(value); return isFinite(n) ? n : 0; }

  // el('td', {className: 'x'}, 'text', childNode, ...): children are text or nodes.
  function el(tag, props) {
    var node = document.createElement(tag);
    if (props) {
      Object.keys(props).forEach(function (key) {
        if (key === 'className') node.className = props[key];
        else if (key === 'hidden') node.hidden = !!props[key];
        else node.setAttribute(key, str(props[key]));
      });
    }
    for (var i = 2; i < arguments.length; i++) append(node, arguments[i]);
    return node;
  }
  function append(node, child) {
    if (child === null || child === undefined || child === false) return;
    if (Array.isArray(child)) { child.forEach(function (c) { append(node, c); }); return; }
    node.appendChild(typeof child === 'object' ? child : document.createTextNode(str(child)));
  }
  function fill(node, children) {
    while (node.firstChild) node.removeChild(node.firstChild);
    append(node, children);
  }
  function code(text) { return el('code', null, text); }

  async function getJson(url) {
    var response;
    try {
      response = await fetch(url, { headers: { Accept: 'application/json' }, cache: 'no-store' });
    } catch (error) {
      return null;
    }
    var data = {};
    try { data = obj(await response.json()); } catch (error) { data = {}; }
    return { ok: response.ok, status: response.status, data: data };
  }

  function humanState(raw) {
    var s = str(raw);
    if (s === '') return 'Unknown';
    if (s === 'degraded') return 'Partly protected';
    if (s === 'not configured') return 'Not set up yet';
    if (s === 'protected' || s === 'ok') return 'Protected';
    return s;
  }

  function pillClass(label) {
    var l = str(label).toLowerCase();
    if (l === 'protected') return 'ok';
    if (l === 'degraded') return 'degraded';
    if (['unsupported', 'not configured', 'prototype', 'ask-block-prototype',
         'session-observe-prototype'].indexOf(l) >= 0) return 'warn';
    if (l === 'research') return '';
    if (l.indexOf('not protected') >= 0 || l.indexOf('fail') >= 0) return 'bad';
    return '';
  }
  function pill(label, cls, text) {
    return el('span', { className: 'pill ' + (cls === undefined ? pillClass(label) : cls) },
      text === undefined ? str(label) : text);
  }

  function repairSteps(status) {
    return list(obj(status).repair_steps).map(str).filter(function (s) { return s.trim() !== ''; });
  }

  // ---- status ----
  function renderStatus(status) {
    var raw = str(status.protection_state);
    var protectionPill = $('protection-pill');
    protectionPill.className = 'pill ' + pillClass(raw);
    protectionPill.textContent = 'Protection state: ' + humanState(raw);
    protectionPill.title = 'Raw state: ' + raw;
    $('protection-summary').textContent = str(status.protection_summary);
    var asks = str(obj(status.approval_channel).summary);
    $('approval-channel').textContent = asks ? 'Asks: ' + asks : '';
    $('audit-health').textContent = 'Audit health: ' + str(status.audit_health);
    $('audit-db-path').textContent = str(status.audit_database);

    var health = str(status.audit_health);
    // The healthy audit message names both trigger words ("no degraded or failed health
    // events ..."): only a message that is not that one can report a degraded audit.
    var healthyAudit = health.indexOf('no degraded or failed health events') === 0;
    var degraded = ['degraded', 'unsupported', 'not configured', 'prototype'].indexOf(raw) >= 0 ||
      (!healthyAudit && ['degraded', 'failed', 'unreadable', 'unavailable'].some(function (w) { return health.indexOf(w) >= 0; })) ||
      status.audit_database_exists === false;
    var banner = $('degraded-banner');
    banner.hidden = !degraded;
    $('degraded-text').textContent = str(status.protection_summary) || health ||
      'Recent actions may not have been protected.';
    var steps = repairSteps(status);
    fill($('degraded-steps'), steps.map(function (s) { return el('li', null, s); }));
    $('repair-section').hidden = steps.length === 0;
    fill($('repair-steps'), steps.map(function (s) { return el('li', null, s); }));

    var integrations = list(status.integrations).map(obj);
    fill($('integrations'), integrations.length === 0 ? el('div', { className: 'panel muted' }, 'No integration status available.') :
      integrations.map(function (item) {
        return el('div', { className: 'panel' },
          el('div', null, el('strong', null, str(item.integration))),
          el('div', null, pill(item.label), ' ',
            pill(item.protection_status, item.protected === true ? 'ok' : 'warn')),
          el('div', { className: 'muted' }, 'Hook: ' + str(item.hook_status)));
      }));

    var claude = integrations.filter(function (i) { return str(i.integration) === 'claude_code'; })[0];
    var items = [
      { done: status.policy_file_exists === true, title: 'Ostrel initialized',
        doneText: 'Local policy and config are present.',
        todo: ['Run ', code('ostrel init'), ' to create the local policy and config.'] },
      { done: !!claude && claude.protected === true, title: 'Claude Code protection enabled',
        doneText: 'Hook command is live in Claude Code settings.',
        todo: ['Run ', code('ostrel install claude-code'), ' then ', code('ostrel doctor'), '.'] },
      { done: status.audit_database_exists === true, title: 'Audit log active',
        doneText: 'Guarded events are being recorded locally.',
        todo: ['Use a guarded agent session or run ', code('ostrel demo all'), ' to record events.'] }
    ];
    fill($('checklist'), items.map(function (item) {
      return el('li', null,
        el('span', { className: 'mark ' + (item.done ? 'done' : 'todo') }, item.done ? 'Done' : 'To do'),
        el('strong', null, item.title), ' ', el('span', { className: 'muted' }, item.done ? item.doneText : item.todo));
    }));
  }

  function tile(label, value, sub, cls) {
    return el('div', { className: 'tile' + (cls ? ' ' + cls : '') },
      el('div', { className: 'label' }, label), el('div', { className: 'value' }, str(value)),
      el('div', { className: 'sub' }, sub));
  }

  function renderDashboard(status, summary) {
    var integrations = list(status.integrations).map(obj);
    var protectedCount = integrations.filter(function (i) { return i.protected === true; }).length;
    var tiles = [
      tile('Protection', humanState(status.protection_state), str(status.protection_summary)),
      tile('Integrations protected', protectedCount + ' / ' + integrations.length,
        'supported + hook live', protectedCount === 0 ? 'warn' : '')
    ];
    if (summary.audit_available === true) {
      var counts = obj(summary.summary);
      var byDecision = obj(counts.by_decision);
      var byHealth = obj(counts.by_health);
      var blocked = num(byDecision.block);
      var asked = num(byDecision.ask);
      tiles.push(tile('Audit events', num(counts.total), 'in local log'));
      tiles.push(tile('Blocked', blocked, 'policy block', blocked > 0 ? 'bad' : ''));
      tiles.push(tile('Approval asks', asked, 'needed approval', asked > 0 ? 'warn' : ''));
      tiles.push(tile('Degraded', num(byHealth.degraded) + num(byHealth.failed), 'may be unprotected'));
    } else {
      tiles.push(tile('Audit events', '0', 'no audit log yet'));
    }
    fill($('tiles'), tiles);
  }

  // ---- summary ----
  function renderSummary(summary) {
    var days = list(obj(summary.trend).days).map(obj);
    var table = $('trend-table');
    var message = $('trend-message');
    if (days.length === 0) {
      table.hidden = true;
      message.hidden = false;
      fill(message, ['No local audit data for the trend yet. Run a guarded agent session or ', code('ostrel demo all'), '.']);
    } else if (days.every(function (d) { return num(d.total) === 0; })) {
      table.hidden = true;
      message.hidden = false;
      message.textContent = 'No recorded activity in the last 14 days.';
    } else {
      var largest = Math.max(1, Math.max.apply(null, days.map(function (d) { return num(d.total); })));
      fill($('trend-rows'), days.map(function (d) {
        var bar = el('div', { className: 'bar', title: str(d.total) + ' events' });
        ['block', 'ask', 'allow', 'log'].forEach(function (kind) {
          var segment = el('span', { className: 'seg-' + kind });
          segment.style.width = (num(d[kind]) / largest * 100).toFixed(2) + '%';
          bar.appendChild(segment);
        });
        return el('tr', null, el('td', { className: 'mono' }, str(d.day)), el('td', null, str(num(d.block))),
          el('td', null, str(num(d.ask))), el('td', null, str(num(d.allow))), el('td', null, str(num(d.log))),
          el('td', null, str(num(d.total))), el('td', null, bar));
      }));
      table.hidden = false;
      message.hidden = true;
    }
    var insights = obj(summary.insights);
    renderInsight($('top-rules'), list(insights.rules).map(obj), 'rule_id', 'No events yet.');
    renderInsight($('top-targets'), list(insights.targets).map(obj), 'target', 'No blocked or asked events yet.');
  }

  function renderInsight(node, rows, key, emptyText) {
    fill(node, rows.length === 0 ? el('li', { className: 'muted' }, emptyText) : rows.map(function (row) {
      return el('li', null, el('span', { className: 'mono' }, str(row[key])), el('span', { className: 'count' }, str(num(row.count))));
    }));
  }

  // ---- policy and capabilities ----
  async function loadPolicy() {
    var answer = await getJson('/api/policy');
    var fields = ['policy-id', 'policy-version', 'policy-pack', 'policy-rules', 'policy-default', 'policy-file'];
    if (!answer || !answer.ok) {
      fields.forEach(function (id) { $(id).textContent = 'unavailable'; });
      return;
    }
    var p = answer.data;
    function known(value) { return value === null || value === undefined || str(value) === '' ? 'unknown' : str(value); }
    $('policy-id').textContent = known(p.policy_id);
    $('policy-version').textContent = known(p.policy_version);
    $('policy-pack').textContent = p.built_in_pack === null || p.built_in_pack === undefined ? '(custom policy)' : known(p.built_in_pack);
    $('policy-rules').textContent = known(p.rule_count);
    $('policy-default').textContent = p.used_bundled_default === undefined ? 'unknown' : (p.used_bundled_default === true ? 'yes' : 'no');
    $('policy-file').textContent = known(p.policy_file);
  }

  async function loadCapabilities() {
    var answer = await getJson('/api/capabilities');
    var rows = answer ? list(answer.data.integrations).map(obj) : [];
    fill($('capability-rows'), rows.length === 0 ? el('tr', null, el('td', { colspan: 5 }, 'No capability labels published.')) :
      rows.map(function (row) {
        function technical(value) {
          return el('td', null, el('details', null, el('summary', null, 'Technical detail'), el('span', { className: 'mono' }, str(value))));
        }
        return el('tr', null,
          el('td', null, el('strong', null, str(row.display_name) || str(row.id)),
            row.note ? el('div', { className: 'muted' }, str(row.note)) : null),
          el('td', null, pill(row.maturity_label)),
          technical(row.evidence_level), technical(row.pre_action_ask_block), technical(row.post_action_audit));
      }));
  }

  // ---- events ----
  function shownStatus(e) {
    var s = str(e.status);
    if (s === 'BLOCKED' && str(e.effective_decision) === 'ask') return 'DENIED';
    return s || 'LOG';
  }
  function decisionWord(e) {
    var s = str(e.status);
    var d = str(e.effective_decision);
    if (s === 'BLOCKED' && d === 'ask') return 'Denied';
    if (d === 'block' || s.toLowerCase() === 'blocked') return 'Blocked';
    if (d === 'ask') return 'Asked';
    if (d === 'allow') return 'Allowed';
    if (d === 'log') return 'Logged';
    if (s.toLowerCase() === 'degraded') return 'Degraded';
    return s || d || 'Recorded';
  }
  function actionPhrase(e) {
    var words = str(e.action_type).toLowerCase().replace(/[_.\-]+/g, ' ').trim();
    var target = str(e.target);
    var shown = target || '(no target)';
    if (words.indexOf('read') >= 0) return 'read ' + shown;
    if (words.indexOf('write') >= 0 || words.indexOf('edit') >= 0) return 'write ' + shown;
    if (words.indexOf('delete') >= 0 || words.indexOf('remove') >= 0) return 'delete ' + shown;
    if (words.indexOf('shell') >= 0 || words.indexOf('bash') >= 0 || words.indexOf('command') >= 0) return 'run ' + shown;
    if (target) return (words ? words + ' ' : '') + target;
    return words || 'take an action';
  }
  function headline(e) {
    var agent = str(e.agent_kind) || str(e.integration) || 'Agent';
    return agent + ' tried to ' + actionPhrase(e) + ' - ' + decisionWord(e);
  }
  function eventTime(e) { return str(e.timestamp_utc) || str(e.timestamp); }
  function statusClass(status) {
    if (status === 'BLOCKED' || status === 'DENIED') return 'bad';
    if (status === 'ASK') return 'warn';
    if (status === 'DEGRADED') return 'degraded';
    return 'ok';
  }

  var FILTER_ORDER = ['q', 'decision', 'health', 'integration', 'session', 'from', 'to', 'limit'];
  var SHOWN_FILTERS = ['q', 'decision', 'health', 'session', 'integration', 'from', 'to'];

  async function loadEvents(query) {
    var answer = await getJson('/api/events?' + query);
    renderEvents(answer ? answer.data : {});
  }

  function renderEvents(doc) {
    var filters = obj(doc.filters);
    var active = SHOWN_FILTERS.filter(function (name) { return str(filters[name]) !== ''; })
      .map(function (name) { return name + '=' + str(filters[name]); });
    $('active-filters').textContent = active.length ? 'Active filters: ' + active.join(', ') :
      'No filters active; showing the most recent events.';

    var message = $('events-message');
    var table = $('event-table');
    var rows = $('event-rows');
    var cards = $('event-cards');
    fill(rows, null);
    fill(cards, null);
    if (doc.audit_available !== true) {
      table.hidden = true;
      var steps = repairSteps(state.status);
      fill(message, el('div', { className: 'panel' },
        el('p', null, el('strong', null, 'Audit review unavailable:'), ' ', str(doc.message) || 'Audit database unavailable.'),
        el('p', null, 'Next steps:'),
        steps.length ? el('ol', null, steps.map(function (s) { return el('li', null, s); })) :
          el('p', null, 'Run ', code('ostrel init'), ', then ', code('ostrel demo all'), ' to create local audit records.')));
      return;
    }
    var events = list(doc.events).map(obj);
    if (events.length === 0) {
      table.hidden = true;
      fill(message, el('div', { className: 'panel' },
        el('p', null, 'No matching events yet.'),
        el('ol', null,
          el('li', null, 'Run ', code('ostrel init'), ' and ', code('ostrel install claude-code'), ' if hooks are not wired yet.'),
          el('li', null, 'Use Claude Code normally, or run ', code('ostrel demo all'), ' with ', code('OSTREL_AUDIT_DB'),
            ' set to ', code(str(obj(state.status).audit_database) || 'the audit database path'), '.'),
          el('li', null, 'Refresh this page or re-apply the filters.'))));
      return;
    }
    // With events, a message names the stored rows that could not be read.
    fill(message, str(doc.message) ? el('p', { className: 'muted' }, str(doc.message)) : null);
    table.hidden = false;
    events.forEach(function (e) {
      var id = str(e.event_id);
      var status = shownStatus(e);
      var redacted = e.raw_payload_redacted === true ? el('span', { className: 'badge' }, 'redacted') : null;
      var row = el('tr', { className: 'event-row', tabindex: 0, role: 'button', 'data-event-id': id },
        el('td', null, pill(status, statusClass(status)), redacted),
        el('td', { className: 'mono time' }, eventTime(e)),
        el('td', null, str(e.integration)),
        el('td', null, str(e.action_type)),
        el('td', { className: 'target' }, str(e.target) || '(no target)'),
        el('td', null, str(e.effective_decision) || 'none'),
        el('td', null, str(e.outcome) || 'unknown'));
      var card = el('div', { className: 'event-card', tabindex: 0, role: 'button', 'data-event-id': id },
        el('div', { className: 'headline' }, headline(e)),
        el('div', null, pill(status, statusClass(status)), redacted ? el('span', { className: 'badge' }, 'redacted') : null),
        el('div', { className: 'target' }, str(e.target) || '(no target)'),
        el('div', { className: 'meta' }, eventTime(e) + ' · ' + str(e.integration) + ' · ' + str(e.action_type)));
      [row, card].forEach(function (node) {
        node.addEventListener('click', function () { selectEvent(id); });
        node.addEventListener('keydown', function (event) {
          if (event.key === 'Enter' || event.key === ' ') {
            event.preventDefault();
            selectEvent(id);
          }
        });
      });
      rows.appendChild(row);
      cards.appendChild(card);
    });
    markSelected();
  }

  function markSelected() {
    document.querySelectorAll('[data-event-id]').forEach(function (node) {
      node.classList.toggle('selected', state.selectedId !== null && node.getAttribute('data-event-id') === state.selectedId);
    });
  }

  async function selectEvent(id) {
    state.selectedId = id;
    markSelected();
    var answer = await getJson('/api/events/' + encodeURIComponent(id));
    var panel = $('detail-panel');
    var placeholder = $('detail-placeholder');
    if (!answer || !answer.ok) {
      panel.hidden = true;
      placeholder.hidden = false;
      placeholder.textContent = 'Could not load event detail.';
      return;
    }
    placeholder.hidden = true;
    renderDetail(panel, obj(answer.data.event), str(answer.data.receipt_text));
    panel.hidden = false;
  }

  function renderDetail(panel, e, receiptText) {
    var target = (str(e.tool_name) ? str(e.tool_name) + ': ' : '') + (str(e.target) || '(no target)');
    var matched = list(e.policy_match_summaries).map(obj).map(function (m) {
      return el('div', { className: 'mono' }, str(m.rule_id) + ': ' + list(m.matched_fields).map(str).join(', '));
    });
    var rules = list(e.policy_rule_ids).map(str);
    function pair(label, value) { return [el('dt', null, label), el('dd', null, value)]; }
    var status = el('span', { className: 'copy-status muted', role: 'status' });
    var manual = el('textarea', { readonly: 'readonly', 'aria-label': 'Receipt text', hidden: true });
    manual.value = receiptText;
    var button = el('button', { type: 'button', className: 'primary' }, 'Copy receipt as text');
    var timer = null;
    button.addEventListener('click', async function () {
      try {
        if (!navigator.clipboard || !navigator.clipboard.writeText) throw new Error('no clipboard');
        await navigator.clipboard.writeText(receiptText);
        status.textContent = 'Copied';
        clearTimeout(timer);
        timer = setTimeout(function () { status.textContent = ''; }, 2000);
      } catch (error) {
        manual.hidden = false;
        manual.focus();
        manual.select();
        status.textContent = 'Clipboard unavailable; receipt text selected below, copy it manually.';
      }
    });
    fill(panel, [
      el('h3', null, 'Action receipt'),
      el('div', { className: 'headline' }, headline(e)),
      el('dl', null,
        pair('Agent', str(e.agent_kind) + ' via ' + str(e.integration)),
        pair('Action', str(e.action_type)),
        pair('Target / command', [el('span', { className: 'mono' }, target),
          el('div', { className: 'muted' }, 'Shown as stored; redaction is best-effort.')]),
        pair('Decision', shownStatus(e) + ' (effective: ' + (str(e.effective_decision) || 'none') + ')'),
        pair('Matched rule', rules.length ? rules.join(', ') : 'none'),
        pair('Reason', str(e.decision_reason) || 'none'),
        pair('Matched detail', matched.length ? matched : 'none')),
      e.enforcement_gap === true ? el('p', { className: 'gap' }, 'Enforcement gap: ' + str(e.enforcement_note)) : null,
      el('p', { className: 'trust' }, 'Recorded locally on 127.0.0.1 · no telemetry or cloud upload · cooperative tool-call guard, not whole-machine or tamper-proof enforcement.'),
      el('div', { className: 'copy-row' }, button, status),
      manual,
      el('details', null, el('summary', null, 'Full detail'),
        el('dl', null,
          pair('Event ID', el('span', { className: 'mono' }, str(e.event_id))),
          pair('Time', eventTime(e)),
          pair('Stored timestamp', str(e.timestamp)),
          pair('Desired decision', str(e.desired_decision) || 'none'),
          pair('User decision', str(e.user_decision) || 'none'),
          pair('Outcome', str(e.outcome) || 'unknown'),
          pair('Health', str(e.health_state)),
          pair('Coverage level', str(e.coverage_level)),
          pair('Coverage limitation', str(e.coverage_limitation) || 'none')))
    ]);
  }

  function filterQuery(form) {
    var params = new URLSearchParams();
    FILTER_ORDER.forEach(function (name) {
      var field = form.elements.namedItem(name);
      var value = field ? str(field.value) : '';
      if (value.trim() !== '') params.append(name, value);
    });
    return params.toString();
  }

  function wireFilters() {
    var form = $('filters');
    form.addEventListener('submit', function (event) {
      event.preventDefault();
      loadEvents(filterQuery(form));
    });
    $('reset-filters').addEventListener('click', function () {
      form.reset();
      loadEvents('limit=20');
    });
  }

  async function start() {
    wireFilters();
    var answers = await Promise.all([getJson('/api/status'), getJson('/api/summary')]);
    if (!answers[0] || !answers[1]) return;  // no answer at all: stay in the loading state
    state.status = answers[0].data;
    renderStatus(state.status);
    renderSummary(answers[1].data);
    renderDashboard(state.status, answers[1].data);
    loadPolicy();
    loadCapabilities();
    loadEvents('limit=20');
  }

  start();
})();
