#pragma once

// The AI model page: the assistant's model settings section
// (ai/views/AIModelSettingsSection) laid into the page's grouped form, over
// the program's one model settings store. The official model's option
// changes only the model settings; its requests ask for the account.

namespace tw {

class SettingsFormPage;
struct SettingsPageContext;

// Needs `context.modelSettings`; without it the page keeps its header alone.
void buildModelsPage(SettingsFormPage& page, const SettingsPageContext& context);

} // namespace tw
