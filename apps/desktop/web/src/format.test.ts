import { describe, expect, it } from 'vitest';
import { errorText, relativeTime, shownTitle } from './format';
import { summary } from './testing';

describe('relativeTime', () => {
  const now = 1_700_000_000_000;
  it.each([
    [0, '<1m'],
    [59, '<1m'],
    [-30, '<1m'],
    [60, '1m'],
    [3599, '59m'],
    [3600, '1h'],
    [86399, '23h'],
    [86400, '1d'],
    [86400 * 9 + 5, '9d'],
  ])('labels an age of %i s as %s', (seconds, label) => {
    expect(relativeTime(now - seconds * 1000, now)).toBe(label);
  });

  it('counts whole seconds only', () => {
    expect(relativeTime(now - 59_999, now)).toBe('<1m');
    expect(relativeTime(now - 60_000, now)).toBe('1m');
  });
});

describe('shownTitle', () => {
  it.each([
    [null, 'Own title'],
    ['', 'Own title'],
    ['Mine', 'Mine'],
  ])('with the user title %j shows %s', (displayTitle, shown) => {
    expect(shownTitle(summary('conv_a', { title: 'Own title', displayTitle }))).toBe(shown);
  });
});

describe('errorText', () => {
  it('keeps a command error string as it is and takes the message of a script error', () => {
    expect(errorText('scan_task_failed: boom')).toBe('scan_task_failed: boom');
    expect(errorText(new TypeError('bridge missing'))).toBe('bridge missing');
    expect(errorText(42)).toBe('42');
  });
});
