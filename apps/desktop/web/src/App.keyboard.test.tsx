// The page from the keyboard: cards and source rows act on Enter and Space,
// dialogs hold the focus while open and give it back when closed, and their
// close buttons are named in the interface language.

import { cleanup, fireEvent, screen, waitFor } from '@testing-library/react';
import { afterEach, describe, expect, it } from 'vitest';
import { removeShell, startApp, storeReplies, summary } from './testing';

const A = summary('conv_a', { title: 'Alpha' });
const B = summary('conv_b', { title: 'Beta', sourceId: 'claude_code' });

afterEach(() => {
  cleanup();
  removeShell();
});

const card = (title: string) =>
  [...document.querySelectorAll<HTMLElement>('.conv-card')].find(
    (element) => element.querySelector('.conv-title')?.textContent === title,
  ) as HTMLElement;

describe('cards and source rows', () => {
  it.each(['Enter', ' '])('choose a conversation and a source with %j', async (key) => {
    const shell = await startApp(storeReplies([A, B]), 'Alpha');
    const beta = card('Beta');
    expect(beta.tabIndex).toBe(0);
    fireEvent.keyDown(beta, { key });
    await screen.findByRole('heading', { name: 'Beta' });
    expect(beta.getAttribute('aria-current')).toBe('true');

    // A key on a control inside the card is the control's own.
    fireEvent.keyDown(card('Alpha').querySelector('.hover-handoff-btn') as HTMLElement, { key });
    expect(screen.getByRole('heading', { name: 'Beta' })).toBeTruthy();

    const cursor = [...document.querySelectorAll<HTMLElement>('.source-row')].find((row) => row.textContent?.includes('Cursor')) as HTMLElement;
    expect(cursor.tabIndex).toBe(0);
    fireEvent.keyDown(cursor, { key });
    await waitFor(() => expect(shell.argsOf('list_conversations').some((json) => json.includes('"sourceId":"cursor"'))).toBe(true));
    expect(cursor.classList.contains('selected')).toBe(true);
  });
});

describe('dialogs', () => {
  it('take the focus, keep Tab inside, and give the focus back on close', async () => {
    await startApp(storeReplies([A]), 'Alpha');
    const opener = screen.getByRole('button', { name: 'Settings' });
    opener.focus();
    fireEvent.click(opener);
    const dialog = screen.getByRole('dialog', { name: 'Settings' });
    const close = screen.getByRole('button', { name: 'Close' });
    expect(document.activeElement).toBe(close);

    const controls = [...dialog.querySelectorAll<HTMLElement>('button, input, select')];
    const last = controls[controls.length - 1] as HTMLElement;
    last.focus();
    fireEvent.keyDown(last, { key: 'Tab' });
    expect(document.activeElement).toBe(close);
    fireEvent.keyDown(close, { key: 'Tab', shiftKey: true });
    expect(document.activeElement).toBe(last);
    // Focus that lands behind the dialog comes back into it.
    (document.querySelector('.topbar-search input') as HTMLElement).focus();
    expect(dialog.contains(document.activeElement)).toBe(true);

    fireEvent.click(close);
    expect(screen.queryByRole('dialog')).toBeNull();
    expect(document.activeElement).toBe(opener);
  });

  it('name their close button in the interface language', async () => {
    await startApp(storeReplies([A], { save_settings: (args) => args['settings'] }), 'Alpha');
    fireEvent.click(screen.getByRole('button', { name: 'Settings' }));
    expect(screen.getByRole('button', { name: 'Close' })).toBeTruthy();
    fireEvent.change(screen.getByLabelText('Interface & handoff language'), { target: { value: 'ko' } });
    expect(await screen.findByRole('button', { name: '닫기' })).toBeTruthy();
  });
});
